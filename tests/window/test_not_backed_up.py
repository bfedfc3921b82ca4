"""A run that could not back up some of the source's files (a root-owned leftover the user may not
read, a folder they may not open), as the person meets it in the real window: the job's detail
says how many could not be backed up, not "skipped", and its version stack lists them by name."""
import json
import os
import subprocess
import time

from test_first_start import PAGE_HELPERS

SCRIPT = PAGE_HELPERS + """
(async () => {
  if (!sessionStorage.getItem("made")) {
    sessionStorage.setItem("made", "1");
    localStorage.setItem("tuckvault.onboarded", "1");
    await tv.core.invoke("create_job", {name: "Home", sourcePath: "%(source)s",
                                        destinationPath: "%(copies)s"});
    const job = (await tv.core.invoke("get_jobs"))[0];
    // The test writes the run into the history beside the job.
    while ((await tv.core.invoke("get_backup_history", {jobId: job.id, limit: 5})).length === 0)
      await new Promise((resolve) => setTimeout(resolve, 100));
    location.reload();
    return;
  }
  const listed = await until(() => $('.dp-layer.top [data-role="not-backed-up"]'));
  report("seen", $(".dp-status").textContent, $(".dp-layer.top").textContent, listed.textContent);
})().catch((err) => report("seen", "failed", String(err)));
"""


def run_record(job_id, source, copies):
    return {"id": "3f0c2a4e-8d1b-4c55-9a57-2b1f6c9e0d11", "jobId": job_id, "jobName": "Home",
            "startedAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 60)),
            "completedAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "durationSecs": 3,
            "backupType": "manual", "status": "partial_failure", "filesCopied": 12,
            "filesSkipped": 30, "errorsCount": 0, "errorMessages": [], "sourcePath": str(source),
            "destinationPath": str(copies), "cloudFilesUploaded": 0, "bytesCopied": 4096,
            "filesVerified": None, "filesNotBackedUp": 2,
            "notBackedUp": [".config/leftover.conf", "private/"]}


def test_the_detail_names_the_files_a_run_could_not_back_up(launch, home, bus, tmp_path,
                                                            artifacts):
    source, copies = tmp_path / "Home", tmp_path / "Copies"
    source.mkdir()
    copies.mkdir()
    program = launch(home, bus, page_script=SCRIPT % {"source": source, "copies": copies})
    folder = home.config / "TuckVault"
    deadline = time.time() + 30
    while True:
        try:
            jobs = json.loads((folder / "config.json").read_text())["jobs"]
        except (OSError, ValueError, KeyError):
            jobs = []
        if jobs:
            break
        assert time.time() < deadline, "the job was never saved"
        time.sleep(0.05)
    temporary = folder / ".history.json.test"
    temporary.write_text(json.dumps({"version": 1,
                                     "records": [run_record(jobs[0]["id"], source, copies)]}))
    os.replace(temporary, folder / "history.json")
    seen = program.report("seen", timeout=60)
    subprocess.run(["import", "-window", program.window(), str(artifacts / "not-backed-up.png")],
                   check=True, timeout=30)
    assert seen[0] != "failed", seen
    status, layer, listed = seen
    assert status.startswith("2 files could not be backed up"), seen
    assert "2 files not backed up" in layer and "skipped" not in layer, seen
    assert listed == "Not backed up: .config/leftover.conf, private/", seen
