// The Compose listing's reading rules and the PostgreSQL guess from a project and its ".env".
#include "sources/compose_listing.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace tuckvault::sources {
namespace {
namespace TUCKVAULT_THIS_FILE {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(ComposeListing, KeepsOnlyFiveFieldLinesWithAProjectAndAnAbsoluteFolder) {
  // Only the two "shop" and three "alpha" lines survive. The others have four or six fields, an
  // empty project, a relative folder or no text. The carriage return of the first line must not
  // end up in its state, and the last line counts without a newline.
  const std::string listing =
      "shop\t/srv/shop\tshop-web-1\tshop/web:1\trunning\r\n"
      "shop\t/srv/elsewhere\tshop-db-1\tpostgres:16\texited\n"
      "four\t/srv/four\tfour-1\trunning\n"
      "six\t/srv/six\tsix-1\timg\trunning\textra\n"
      "\t/srv/none\tnone-1\timg\trunning\n"
      "rel\tsrv/rel\trel-1\timg\trunning\n"
      "\n"
      "alpha\t/srv/alpha\tb\timg\tpaused\n"
      "alpha\t/srv/alpha\ta\timg2\trunning\n"
      "alpha\t/srv/alpha\ta\timg1\texited";
  const auto projects = parse_compose_listing(listing);
  // Projects and their containers come out sorted by name, although "shop" was listed first.
  // "shop" keeps the folder of its first line, not /srv/elsewhere. The two containers named "a"
  // stay in listing order, img2 before img1, so equal names are not sorted further.
  const std::vector<ComposeProject> expected{
      {"alpha",
       "/srv/alpha",
       {{"a", "img2", "running"}, {"a", "img1", "exited"}, {"b", "img", "paused"}}},
      {"shop",
       "/srv/shop",
       {{"shop-db-1", "postgres:16", "exited"}, {"shop-web-1", "shop/web:1", "running"}}},
  };
  EXPECT_EQ(projects, expected);
  EXPECT_EQ(
      json::write_compact(projects[1]),
      R"({"project":"shop","workingDir":"/srv/shop","containers":[{"name":"shop-db-1","image":"postgres:16","state":"exited"},{"name":"shop-web-1","image":"shop/web:1","state":"running"}]})");
}

TEST(ComposeListing, ReportsDockerFailures) {
  TempDir dir;
  // The script uses only shell builtins, because PATH below holds nothing but this folder.
  testing::write_program(dir.path(), "docker",
                         "echo 'Cannot connect to the Docker daemon' >&2; exit 1");
  ScopedEnv path("PATH", dir.path().string());
  auto r = read_compose_projects(ProgramRunner());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Could not list the Docker apps: Cannot connect to the Docker daemon");
  // With the program gone from the only PATH folder, starting it fails, which is told apart from a
  // docker that ran and reported an error on stderr.
  std::filesystem::remove(dir / "docker");
  r = read_compose_projects(ProgramRunner());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Could not list the Docker apps: docker is not installed on this computer, or is not "
            "where TuckVault can find it.");
}

TEST(ReadEnvValue, FollowsTheFileRules) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> value;
  };
  // An empty quoted value gives none. For "a=b" neither the whole text nor the part before the
  // second "=" is returned. In "export=x" the word is an ordinary key rather than a prefix, and
  // reading goes on to the next line.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt},
      // The first key wins over line order; "export " and the quotes are dropped.
      {"export POSTGRES_DB=\"other\"\nDB_DATABASE_NAME='immich'\n", "immich"},
      {"  export POSTGRES_DB = \"shop\"  \r\n", "shop"},
      {"POSTGRES_DB=first\nPOSTGRES_DB=second\n", "first"},          // the first line decides
      {"DB_DATABASE_NAME=my db\nPOSTGRES_DB=good\n", std::nullopt},  // no fallback to the other key
      {"DB_DATABASE_NAME=\"a'\nPOSTGRES_DB=x", std::nullopt},        // unmatched quotes stay
      {"db_database_name=lower\n", std::nullopt},                    // keys are case-sensitive
      {"export DB_DATABASE_NAME\nPOSTGRES_DB=pg\n", "pg"},           // no "=": skipped
      {"DB_DATABASE_NAME=\"\"\n", std::nullopt},
      {"DB_DATABASE_NAME=a=b\n", std::nullopt},
      {"export=x\nPOSTGRES_DB=ok", "ok"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_env_value(c.text, "DB_DATABASE_NAME", "POSTGRES_DB"), c.value)
        << c.text.value_or("(none)");
}

TEST(GuessPostgres, TakesTheFirstMatchingContainerByName) {
  // The first container's image is no match, the second matches in spite of its capitals, and the
  // third would match too but comes later by name.
  ComposeProject p{"immich",
                   "/srv/immich",
                   {{"a-server", "ghcr.io/immich-app/immich-server", "running"},
                    {"b-db", "tensorchord/PGVECTO-rs:pg14", "running"},
                    {"c-db", "postgres:16", "running"}}};
  auto g = guess_postgres_in_project(p, std::nullopt);
  EXPECT_EQ(g, (PostgresGuess{"b-db", std::nullopt, std::nullopt}));
  g = guess_postgres_in_project(p, "DB_USERNAME=postgres\nDB_DATABASE_NAME=immich\n");
  EXPECT_EQ(g, (PostgresGuess{"b-db", "immich", "postgres"}));
  p.containers[1].name = "-bad";  // the first match decides even when its name is refused
  // The result is none rather than "c-db": a refused name does not send the search on to the next
  // match.
  EXPECT_EQ(guess_postgres_in_project(p, std::nullopt).container, std::nullopt);
  p.containers = {{"web", "nginx", "running"}};
  // The user is still read from the text when no container matches, so the three parts are guessed
  // independently.
  EXPECT_EQ(guess_postgres_in_project(p, "POSTGRES_USER=u"),
            (PostgresGuess{std::nullopt, std::nullopt, "u"}));
  // A part that was not found is written as null, so the keys are present in every case shown
  // here.
  EXPECT_EQ(json::write_compact(PostgresGuess{"pg", std::nullopt, "u"}),
            R"({"container":"pg","database":null,"user":"u"})");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::sources
