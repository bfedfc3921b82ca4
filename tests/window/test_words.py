"""What the real web view draws where it differs from a browser: the sign before a notification's
title (a character the bundled fonts lack would be an empty box) and a placeholder beside typed
text. The screenshot is kept in artifacts/ to be looked at."""
import subprocess

from conftest import run

SCRIPT = """
const until = async (find) => {
  for (let i = 0; i < 400; i++) {
    const found = find();
    if (found) return found;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error("never appeared");
};
const rect = (node) => {
  const r = node.getBoundingClientRect();
  return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
};
(async () => {
  // A first load makes the job and its first backup, then shows the window as a later start does.
  if (!sessionStorage.getItem("made")) {
    sessionStorage.setItem("made", "1");
    localStorage.setItem("tuckvault.onboarded", "1");
    const job = await tv.core.invoke("create_job", {name: "Letters", sourcePath: "%s",
                                                    destinationPath: "%s"});
    await tv.core.invoke("start_backup", {jobId: job.id});
    await tv.core.invoke("create_job", {name: "Elsewhere", sourcePath: "%s", destinationPath: "%s"});
    location.reload();
    return;
  }
  const elsewhere = (await tv.core.invoke("get_jobs")).find((job) => job.name === "Elsewhere");
  await until(() => document.querySelector('[data-action="snapshots"]'));
  // A run nobody here follows is refused: the core tells the window with a notification bearing
  // a sign. Its toast goes once the banner says the same, so it is caught as it comes.
  let title = null;
  new MutationObserver(() => {
    title ??= [...document.querySelectorAll(".toast-error .toast-title")].find((node) => node.textContent === "Elsewhere") ?? null;
  }).observe(document.body, { childList: true, subtree: true });
  tv.core.invoke("start_backup", {jobId: elsewhere.id}).catch(() => {});
  await until(() => title);
  // The refusal's banner takes room above the page and pushes it down: the box is measured
  // once the banner is in.
  await until(() => document.getElementById("standing-problems-host")?.textContent.includes("Elsewhere"));
  document.querySelector('[data-action="snapshots"]').click();
  // The box as drawn once the listing is in (the screen draws its parts again as replies land),
  // without the caret, which is drawn in the text's own colour.
  await until(() => document.querySelector(".snap .snap-row"));
  const search = document.querySelector('.snap [data-role="search"]');
  search.blur();
  // Where it stands still, frame after frame.
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  for (let still = 0, last = ""; still < 5; ) {
    await frame();
    const now = rect(search).join();
    still = now === last ? still + 1 : 0;
    last = now;
  }
  const sign = title.querySelector("svg.toast-sign");
  report("drawn", search.placeholder, search.value, rect(search),
         sign ? sign.dataset.sign : null, title.textContent);
})().catch((err) => report("drawn", "failed", String(err)));
"""


def gray_range(png, x, y, w, h):
    """The darkest and brightest grey level (0 to 1) in an area of the screenshot."""
    out = run("convert", str(png), "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-colorspace", "Gray",
              "-format", "%[fx:minima] %[fx:maxima]", "info:").stdout.split()
    return float(out[0]), float(out[1])


def test_a_notification_sign_and_a_placeholder_as_the_web_view_draws_them(
        launch, home, bus, tmp_path, artifacts):
    source, backups = tmp_path / "Letters", tmp_path / "Copies"
    source.mkdir()
    backups.mkdir()
    (source / "to-ann.txt").write_text("Dear Ann")
    # Under a plain file: no run can make or use a folder there.
    blocker = tmp_path / "not a folder"
    blocker.write_text("a file")
    program = launch(home, bus, page_script=SCRIPT % (source, backups, source, blocker / "copies"))
    drawn = program.report("drawn", timeout=40)
    window = program.window()
    shot = artifacts / "words-window.png"
    subprocess.run(["import", "-window", window, str(shot)], check=True, timeout=30)
    placeholder, value, (x, y, w, h), sign, title = drawn
    assert (placeholder, value) == ("Search this point in time", "")
    # The sign is a shape of the page's own, and the title holds no sign character.
    assert (sign, title) == ("halt", "Elsewhere")
    # Inside the box, away from its border: the placeholder is drawn, clearly dimmer than typed
    # text (the primary text colour is near 0.9, the web view's default placeholder near 0.66).
    darkest, brightest = gray_range(shot, x + 4, y + 4, w // 2, h - 8)
    assert 0.25 < brightest < 0.55, (darkest, brightest)
