// The main window's grants of facility commands, and the refusal of everything else.
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tuckvault::shell {
namespace {
namespace TUCKVAULT_THIS_FILE {

// Puts the name into the sentence exactly as given, so the tests also demand that a refused name
// comes back unaltered. For "plugin:dialog|open " the expected text has two spaces before "not",
// one from the name and one from the sentence.
std::string refusal_of(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

// Every facility command the interface sends, and a few more of the default sets.
const std::vector<std::string> kGranted = {
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:dialog|message",
    "plugin:dialog|ask",
    "plugin:dialog|confirm",
    "plugin:app|version",
    "plugin:app|name",
    "plugin:autostart|is_enabled",
    "plugin:autostart|enable",
    "plugin:autostart|disable",
    "plugin:window|set_focus",
    "plugin:notification|is_permission_granted",
    "plugin:notification|request_permission",
    "plugin:notification|notify",
    "plugin:window|is_visible",
    "plugin:window|internal_toggle_maximize",
    "plugin:webview|internal_toggle_devtools",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:tray|set_tooltip",
    "plugin:path|resolve_directory",
    "plugin:image|from_bytes",
    "plugin:resources|close",
};

TEST(Permissions, MainWindowMayCallItsGrants) {
  // An empty optional means granted, so a refusal shows its sentence in the failure output. The
  // same list is reused further down with wrong labels and a false page flag, so a name added to
  // it must also be refused there.
  for (const auto& name : kGranted)
    EXPECT_EQ(facility_refusal(name, "main", true), std::nullopt) << name;
}

TEST(Permissions, EverythingElseIsRefusedWithTheAclSentence) {
  const std::vector<std::string> refused = {
      // Changing, showing or closing windows and webviews stays with the program itself.
      "plugin:window|show",
      "plugin:window|hide",
      "plugin:window|close",
      "plugin:window|create",
      "plugin:window|destroy",
      "plugin:window|set_size",
      "plugin:window|set_position",
      "plugin:window|minimize",
      "plugin:window|maximize",
      "plugin:window|start_dragging",
      "plugin:window|request_user_attention",
      "plugin:window|set_title",
      "plugin:webview|create_webview",
      "plugin:webview|webview_close",
      "plugin:webview|print",
      "plugin:webview|set_webview_zoom",
      "plugin:webview|clear_all_browsing_data",
      "plugin:app|app_hide",
      "plugin:app|app_show",
      "plugin:app|set_app_theme",
      "plugin:app|remove_data_store",
      // Updates go through the program's own commands.
      "plugin:updater|check",
      "plugin:updater|download",
      "plugin:updater|install",
      "plugin:updater|download_and_install",
      // No facility has these, so no grant names them.
      "plugin:dialog|format_disk",
      "plugin:dialog|",
      "plugin:nosuch|open",
      "plugin:",
      // Exact text only.
      "plugin:Dialog|open",
      "plugin:dialog|Open",
      "plugin:dialog|open ",
      " plugin:dialog|open",
      "plugin:dialog:open",
      "plugin:event|listen\n",
      // A program command's name is not a facility command.
      "plugin:get_startup_warnings",
  };
  // The label and the page flag are the accepted ones here, so only the name can cause the
  // refusal. The match has to cover the whole text: "plugin:dialog|" has no command after the bar,
  // and "plugin:dialog|open " differs from a grant by one space.
  for (const auto& name : refused)
    EXPECT_EQ(facility_refusal(name, "main", true), refusal_of(name)) << name;
}

TEST(Permissions, OnlyTheMainWindowShowingOurOwnPageIsGranted) {
  // The page flag stays true, so the label alone decides. The labels are near misses of "main":
  // other case, a trailing space, a longer word that begins with it, and the empty label. A
  // comparison by prefix or without regard to case would let some of them through.
  for (const std::string_view label : {"", "Main", "main ", "settings", "main2"})
    for (const auto& name : kGranted)
      EXPECT_EQ(facility_refusal(name, label, true), refusal_of(name)) << label << " " << name;
  for (const auto& name : kGranted) {
    // The right label is not enough when the page flag is false.
    EXPECT_EQ(facility_refusal(name, "main", false), refusal_of(name)) << name;
    // With both conditions failing, the caller still gets the one sentence, which does not tell
    // which condition was missed.
    EXPECT_EQ(facility_refusal(name, "other", false), refusal_of(name)) << name;
  }
}

TEST(Permissions, FacilityCommandsAreTheOnesNamedPlugin) {
  // Being a facility command says nothing about being granted: "plugin:updater|check" and the bare
  // "plugin:" are refused above, yet both count here because they start with the prefix.
  for (const std::string_view name : {"plugin:dialog|open", "plugin:updater|check", "plugin:"})
    EXPECT_TRUE(is_facility_command(name)) << name;
  // The prefix must stand at the very start, in lower case and with its colon, so "plugin" alone
  // and " plugin:dialog|open" are ordinary names.
  for (const std::string_view name : {"get_startup_warnings", "check_for_update", "",
                                      "Plugin:dialog|open", "plugin", " plugin:dialog|open"})
    EXPECT_FALSE(is_facility_command(name)) << name;
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::shell
