"""Encryption turned on for a backup that was made in the clear, in the real program: a job with
history backed up, its 150 files renamed as ransomware renames them, encryption set up and turned
on, and the job backed up again, going on past the ransomware question. Afterwards the backup
folder, listed file by file, holds nothing of the job that can be read without the key, and the
run said what it removed."""
import json

from conftest import PAGE_HELPERS, run
from keyboard import SHOTS_ROOT

SHOTS = SHOTS_ROOT / "encryption on"

SCRIPT = PAGE_HELPERS + r"""
(async () => {
  const warnings = [];
  await tv.event.listen("backup-warning", (e) => warnings.push(e.payload.message));
  // The run that follows the renames is flagged; the person goes on with "Proceed Anyway".
  await tv.event.listen("ransomware-warning", async (e) => {
    if (!e.payload.awaitingAnswer) return;
    await until(() => !$("#ransomware-modal").classList.contains("hidden"), "the question");
    $("#ransomware-proceed").click();
  });
  let [job] = await tv.core.invoke("get_jobs");
  if (!job) {
    const made = await tv.core.invoke("create_job", { name: "Work", sourcePath: SOURCE, destinationPath: BACKUP });
    job = await tv.core.invoke("get_job", { jobId: made.id });
    await tv.core.invoke("update_job", { job: { ...job, versioning: { ...job.versioning, enabled: true } } });
    await tv.core.invoke("start_backup", { jobId: job.id });
    report("in the clear");
    return;
  }
  await tv.core.invoke("set_up_repository_key", { jobId: job.id, passphrase: "a passphrase long enough", keepUnlockedOnThisComputer: false });
  await tv.core.invoke("update_job", { job: { ...job, encryption_enabled: true } });
  await tv.core.invoke("start_backup", { jobId: job.id });
  await sleep(1500);  // what the window says of the run's end
  report("encrypted", warnings);
})().catch((e) => report("failed", String(e)));
"""


def readable_holding(root, texts):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")
                  if p.is_file() and any(t in p.read_bytes() for t in texts))


def test_turning_encryption_on_leaves_nothing_readable_in_the_backup_folder(launch, home, bus):
    SHOTS.mkdir(parents=True, exist_ok=True)
    source, backup = home.root / "Work", home.root / "usb drive" / "Work"
    source.mkdir(parents=True)
    texts = [f"the private words of note {i:03}, ".encode() * 20 for i in range(150)]
    for i, text in enumerate(texts):
        (source / f"note{i:03}.txt").write_bytes(text)
    script = f"const SOURCE = {json.dumps(str(source))}, BACKUP = {json.dumps(str(backup))};\n"
    first = launch(home, bus, page_script=script + SCRIPT)
    first.report("in the clear", timeout=60)
    first.stop()
    assert len(readable_holding(backup, texts)) >= 150

    for i in range(150):
        (source / f"note{i:03}.txt").rename(source / f"note{i:03}.txt.locked")
    second = launch(home, bus, page_script=script + SCRIPT)
    window = second.window()
    [warnings] = second.report("encrypted", timeout=90)
    run("import", "-window", window, str(SHOTS / "after the first encrypted run.png"))
    assert not [r for r in second.reports() if r[0] == "failed"]

    assert readable_holding(backup, texts) == []
    names = sorted(p.name for p in backup.iterdir())
    assert not [n for n in names if n.endswith(".txt")], names
    assert ("This backup is encrypted now, so this run removed what was readable of it from "
            "before: 150 copies of files that are no longer in the folder this job backs up, and "
            "1 earlier point in time with the versions kept for them. Encrypted history starts "
            "with this run.") in warnings, warnings
