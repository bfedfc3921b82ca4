"""Backup folders that cannot take a run, met the way a user meets them: "Back up now" through the
test host's `invoke` against a drive that was unplugged (a real tmpfs mounted and unmounted), a
backup folder gone missing, a folder inside the source, a drive mounted read-only and a folder
an ordinary user may not write into. Each is refused with its sentence, and nothing is written
anywhere else. A drive that is full is not refused, but its run does not claim to have backed
anything up."""
import json
import os
import shutil
import subprocess
import uuid

import pytest

from conftest import Host, HostError, as_unprivileged, give_to_unprivileged
from test_commands_runs import history, invoke, job, payloads, started, tree, write_config

FILES = {"a.txt": "alpha", "sub/b.txt": "beta"}


def drive_gone(folder):
    return f"Backup drive not available at:\n{folder}\n\nPlease connect the drive and try again."


def mount_tmpfs(where, *options):
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", ",".join(("size=4m",) + options),
                           "tmpfs", str(where)], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs (needs root): " + done.stderr.strip())


@pytest.fixture
def drive_root():
    """An empty mount point under /mnt, where drives are mounted by hand; unmounted and removed
    afterwards."""
    root = f"/mnt/tuckvault-test-{uuid.uuid4().hex[:12]}"
    os.makedirs(root)
    yield root
    subprocess.run(["umount", "-l", root], capture_output=True)
    shutil.rmtree(root, ignore_errors=True)


def refusal_of(h, job_id):
    with pytest.raises(HostError) as refused:
        invoke(h, "start_backup", jobId=job_id)
    return str(refused.value)


def test_an_unplugged_drive_is_refused_and_its_empty_mount_point_left_empty(
        config_dir, tmp_path, drive_root):
    src = tmp_path / "src"
    tree(src, FILES)
    backups, other = os.path.join(drive_root, "Backups"), os.path.join(drive_root, "Other")
    write_config(config_dir, [job("a", src, backups), job("b", src, other)])
    mount_tmpfs(drive_root)
    h = started(config_dir)
    try:
        assert invoke(h, "start_backup", jobId="a") is None
        assert sorted(os.listdir(backups)) == [".backup-manifest.json", "a.txt", "sub"]
        subprocess.run(["umount", drive_root], check=True)

        # The job that backed up there, and a job whose first backup it would be: neither fills
        # the system disk under the empty mount point.
        assert refusal_of(h, "a") == drive_gone(backups)
        assert refusal_of(h, "b") == drive_gone(other)
        assert os.listdir(drive_root) == []
        failed = payloads(h, "backup-failed")
        assert [p["message"] for p in failed] == [drive_gone(backups), drive_gone(other)]

        mount_tmpfs(drive_root)
        assert invoke(h, "start_backup", jobId="b") is None
    finally:
        h.close()
    assert sorted(os.listdir(other)) == [".backup-manifest.json", "a.txt", "sub"]
    assert [(r["jobId"], r["status"]) for r in history(config_dir)] == [
        ("a", "success"), ("a", "failed"), ("b", "failed"), ("b", "success")]
    assert history(config_dir)[1]["errorMessages"] == [drive_gone(backups)]


def folder_gone(folder):
    return (f"The backup folder {folder} is gone: this job has backed up into it before, and "
            "it is no longer there although the folder that held it is. Nothing was copied, and "
            "it is not made again on its own in case it was moved on purpose. To start the "
            f"backup afresh there, create the folder {folder} again, or choose another backup "
            "folder for this job.")


def test_a_backup_folder_gone_after_backups_is_not_made_again(config_dir, tmp_path):
    """Below the empty mount point of a drive no longer there the drive is not connected; a
    folder removed from a disk that is there is said to be gone, and made again by the person it
    takes backups once more."""
    src, dst, fresh = tmp_path / "src", tmp_path / "dst", tmp_path / "fresh" / "backup"
    mount_point = tmp_path / "drive"
    on_drive = mount_point / "Backups"
    tree(src, FILES)
    mount_point.mkdir()
    write_config(config_dir, [job("a", src, dst), job("new", src, fresh),
                              job("d", src, on_drive)])
    mount_tmpfs(mount_point)
    h = started(config_dir)
    try:
        assert invoke(h, "start_backup", jobId="a") is None
        assert invoke(h, "start_backup", jobId="d") is None
        subprocess.run(["umount", str(mount_point)], check=True)
        shutil.rmtree(dst)
        assert refusal_of(h, "a") == folder_gone(dst)
        assert refusal_of(h, "d") == drive_gone(on_drive)
        assert not dst.exists() and os.listdir(mount_point) == []
        dst.mkdir()
        assert invoke(h, "start_backup", jobId="a") is None
        # A job's first backup makes its folder, parents and all.
        assert invoke(h, "start_backup", jobId="new") is None
    finally:
        h.close()
        subprocess.run(["umount", "-l", str(mount_point)], capture_output=True)
    assert (fresh / "a.txt").read_text() == "alpha" and (dst / "a.txt").read_text() == "alpha"
    assert [(r["jobId"], r["status"]) for r in history(config_dir)][-2:] == [
        ("a", "success"), ("new", "success")]


def test_a_plain_folder_under_mnt_that_holds_the_backup_is_backed_up_into(
        config_dir, tmp_path, drive_root):
    """/mnt/... on the system disk, no drive mounted: a folder there that already holds the
    job's backup is where its backups go; an empty place beside it still waits for its drive."""
    src, made = tmp_path / "src", tmp_path / "made"
    backups, other = os.path.join(drive_root, "Backups"), os.path.join(drive_root, "Other")
    tree(src, FILES)
    write_config(config_dir, [job("a", src, made)])
    h = started(config_dir)
    try:
        assert invoke(h, "start_backup", jobId="a") is None
    finally:
        h.close()
    shutil.copytree(made, backups)
    write_config(config_dir, [job("a", src, backups), job("b", src, other)])
    (src / "a.txt").write_text("alpha, changed")
    h = started(config_dir)
    try:
        assert invoke(h, "start_backup", jobId="a") is None
        assert refusal_of(h, "b") == drive_gone(other)
    finally:
        h.close()
    assert open(os.path.join(backups, "a.txt")).read() == "alpha, changed"
    assert sorted(os.listdir(drive_root)) == ["Backups"]


def test_a_backup_drive_mounted_inside_the_source_is_backed_up_into(config_dir, tmp_path):
    """The walk of the source never enters the drive mounted in it, so its copies are never
    taken in again; the same folder on the source's own disk is still refused."""
    src = tmp_path / "src"
    drive = src / "drive"
    tree(src, FILES)
    drive.mkdir()
    mount_tmpfs(drive)
    dst = drive / "Backups"
    write_config(config_dir, [job("a", src, dst), job("b", src, src / "plain" / "Backups")])
    h = started(config_dir)
    try:
        invoke(h, "update_job", job=job("a", src, dst))
        for _ in range(2):
            assert invoke(h, "start_backup", jobId="a") is None
        assert refusal_of(h, "b").startswith(f"The backup folder {src / 'plain' / 'Backups'} is "
                                             f"inside {src}")
        record = json.loads((dst / ".backup-manifest.json").read_text())
    finally:
        h.close()
        subprocess.run(["umount", "-l", str(drive)], capture_output=True)
    assert sorted(record) == sorted(os.path.join(*k.split("/")) for k in FILES)
    assert [r["status"] for r in history(config_dir)] == ["success", "success", "failed"]


def nested_layouts(tmp_path):
    """(source, backup folder, the refusal's opening) for each way of nesting the two."""
    src = tmp_path / "src"
    link = tmp_path / "link-to-src"
    link.symlink_to(src)
    inside = "The backup folder "
    holds = "The folder this job backs up, "
    return [
        (src, src / "backup", inside),
        (src, link / "later" / "backup", inside),  # the same place, reached through a link
        (tmp_path / "dst" / "src", tmp_path / "dst", holds),
        (src, link, "The backup cannot go into the same folder it is copying from. Choose a "
                    "different destination."),
    ]


def test_a_backup_folder_and_source_inside_one_another_are_refused_at_save_and_at_run(
        config_dir, tmp_path):
    layouts = nested_layouts(tmp_path)
    for source, _, _ in layouts:
        tree(source, FILES)
    write_config(config_dir, [job(f"j{i}", s, d) for i, (s, d, _) in enumerate(layouts)])
    before = {p: sorted(os.listdir(p)) for p in (tmp_path, tmp_path / "src", tmp_path / "dst")}
    h = started(config_dir)
    try:
        for i, (source, folder, opening) in enumerate(layouts):
            with pytest.raises(HostError) as at_save:
                invoke(h, "update_job", job=job(f"j{i}", source, folder, name="Renamed"))
            with pytest.raises(HostError) as at_create:
                h.call("invoke", name="create_job", args={
                    "name": "New", "sourcePath": str(source), "destinationPath": str(folder)})
            assert str(at_save.value).startswith(opening), (source, folder)
            assert str(at_create.value) == str(at_save.value)
            assert refusal_of(h, f"j{i}") == str(at_save.value)
            # The add-job wizard's check of the folder chosen says the same, before any job.
            assert invoke(h, "check_backup_folder", sourcePath=str(source),
                          folder=str(folder)) == str(at_save.value)
        src = tmp_path / "src"
        assert refusal_of(h, "j0") == (
            f"The backup folder {src / 'backup'} is inside {src}, the folder this job backs up, "
            "so every run would back up its own copies again and the backup would grow each "
            f"time. Choose a backup folder outside {src}.")
    finally:
        h.close()
    assert {p: sorted(os.listdir(p)) for p in before} == before
    assert [r["status"] for r in history(config_dir)] == ["failed"] * (len(layouts) + 1)


def test_a_backup_folder_inside_another_backups_store_is_refused_when_chosen_saved_and_run(
        config_dir, tmp_path):
    backups = tmp_path / "Backups"
    tree(tmp_path / "earlier", FILES)
    tree(tmp_path / "src", FILES)
    (tmp_path / "link-to-store").symlink_to(backups / ".tuckvault")
    inside = [  # (the folder as chosen, the store it lies in)
        (backups / ".tuckvault", backups / ".tuckvault"),  # what the folder picker completes to
        (backups / ".tuckvault" / "snapshots" / "mine", backups / ".tuckvault"),
        (tmp_path / "link-to-store" / "mine", backups / ".tuckvault"),
        (backups / "old" / ".versions", backups / "old" / ".versions"),
    ]
    jobs = [job("earlier", tmp_path / "earlier", backups, versioning={"enabled": True})]
    jobs += [job(f"j{i}", tmp_path / "src", folder) for i, (folder, _) in enumerate(inside)]
    write_config(config_dir, jobs)
    h = started(config_dir)
    try:
        assert invoke(h, "start_backup", jobId="earlier") is None
        assert (backups / ".tuckvault" / "snapshots").is_dir()
        (backups / "old" / ".versions").mkdir(parents=True)
        store_before = sorted(str(p.relative_to(backups)) for p in backups.rglob("*"))
        for i, (folder, store) in enumerate(inside):
            where = ("is the folder where" if folder == store else
                     f"is inside {store}, where")
            sentence = (f"The backup folder {folder} {where} the backup in "
                        f"{store.parent} keeps its history, so this job's copies and records "
                        "would be mixed into that backup's own files and could damage it. "
                        f"Choose a backup folder outside {store}.")
            assert invoke(h, "check_backup_folder", sourcePath=str(tmp_path / "src"),
                          folder=str(folder)) == sentence, folder
            with pytest.raises(HostError) as at_create:
                h.call("invoke", name="create_job", args={
                    "name": "New", "sourcePath": str(tmp_path / "src"),
                    "destinationPath": str(folder)})
            assert str(at_create.value) == sentence
            with pytest.raises(HostError) as at_save:
                invoke(h, "update_job", job=job(f"j{i}", tmp_path / "src", folder, name="Re"))
            assert str(at_save.value) == sentence
            assert refusal_of(h, f"j{i}") == sentence
        assert sorted(str(p.relative_to(backups)) for p in backups.rglob("*")) == store_before
        # Beside the other backup, in the folder that holds its store, is a folder of its own.
        assert invoke(h, "check_backup_folder", sourcePath=str(tmp_path / "src"),
                      folder=str(backups / "mine")) is None
    finally:
        h.close()
    assert [r["status"] for r in history(config_dir)] == ["success"] + ["failed"] * len(inside)


def test_a_folder_source_of_a_job_with_several_sources_inside_the_backup_folder(
        config_dir, tmp_path):
    dst = tmp_path / "dst"
    tree(dst / "photos", FILES)
    several = job("s", tmp_path, dst, sources=[
        {"id": "s", "name": "photos", "kind": "folder", "path": str(dst / "photos")}])
    write_config(config_dir, [several])
    h = started(config_dir)
    try:
        with pytest.raises(HostError) as at_save:
            invoke(h, "update_job", job=several)
        assert str(at_save.value).startswith(f"The folder this job backs up, {dst / 'photos'}, ")
        # A run of several sources answers with its events, before any source is staged.
        assert invoke(h, "start_backup", jobId="s") is None
        assert [p["message"] for p in payloads(h, "backup-failed")] == [str(at_save.value)]
        assert payloads(h, "backup-started") == []
    finally:
        h.close()
    assert sorted(os.listdir(dst)) == ["photos"]


def test_a_drive_mounted_read_only_is_refused_with_one_sentence(config_dir, tmp_path):
    src, drive = tmp_path / "src", tmp_path / "drive"
    tree(src, FILES)
    drive.mkdir()
    mount_tmpfs(drive)
    dst = drive / "Backups"
    write_config(config_dir, [job("a", src, dst)])
    h = started(config_dir)
    check = lambda folder: invoke(h, "check_backup_folder", sourcePath=str(src), folder=str(folder))
    try:
        # The add-job wizard's check of a folder it could back up into, and of one not made yet
        # (the run's to make), says nothing.
        assert check(drive) is None and check(dst) is None
        assert invoke(h, "start_backup", jobId="a") is None
        kept = {p: (dst / p).read_bytes() for p in (".backup-manifest.json", "a.txt")}
        (src / "a.txt").write_text("alpha, changed")
        subprocess.run(["mount", "-o", "remount,ro", str(drive)], check=True)
        h.events.clear()
        message = refusal_of(h, "a")
        assert message == (
            f"Backup folder is read-only at:\n{dst}\n\nIts drive is mounted read-only, so "
            "nothing was copied and nothing in it was changed. Mount the drive with write "
            "access, or choose another backup folder.")
        # The wizard's check gives the same reason before any job backs up there, and says
        # nothing of copies, since none was tried.
        assert check(dst) == (
            f"Backup folder is read-only at:\n{dst}\n\nIts drive is mounted read-only. Mount the "
            "drive with write access, or choose another backup folder.")
        # One sentence says what happened: no per-file errors, no notice that files were saved.
        assert payloads(h, "backup-error") == [] and payloads(h, "backup-warning") == []
        assert [p["message"] for p in payloads(h, "backup-failed")] == [message]
        assert {p: (dst / p).read_bytes() for p in kept} == kept
    finally:
        h.close()
        subprocess.run(["umount", "-l", str(drive)], capture_output=True)
    assert history(config_dir)[-1]["errorMessages"] == [message]
    assert history(config_dir)[-1]["status"] == "failed"


def test_a_folder_an_ordinary_user_may_not_write_into_is_refused(unprivileged_dir):
    cfg, src, dst = (unprivileged_dir / n for n in ("cfg", "src", "dst"))
    tree(src, FILES)
    cfg.mkdir()
    write_config(cfg, [job("a", src, dst)])
    give_to_unprivileged(unprivileged_dir)
    dst.mkdir(mode=0o755)  # root's, as a folder made by another user is
    h = Host(cfg, prefix=as_unprivileged())
    try:
        h.call("start_run_coordination")
        assert refusal_of(h, "a") == (
            f"Permission denied writing to backup folder at:\n{dst}\n\nNothing was copied. "
            "Check that you have write access to this location.")
        # Chosen in the wizard, before any run: the reason alone.
        assert invoke(h, "check_backup_folder", sourcePath=str(src), folder=str(dst)) == (
            f"Permission denied writing to backup folder at:\n{dst}\n\n"
            "Check that you have write access to this location.")
    finally:
        h.close()
    assert os.listdir(dst) == []
    assert [r["status"] for r in history(cfg)] == ["failed"]


@pytest.mark.parametrize("compression", [False, True])
def test_an_encrypted_copy_that_finds_the_drive_full_names_the_drive(config_dir, tmp_path,
                                                                     compression):
    src, drive = tmp_path / "src", tmp_path / "drive"
    src.mkdir()
    # More than the drive holds, and nothing zstd can shrink.
    (src / "m4.bin").write_bytes(os.urandom(6 << 20))
    drive.mkdir()
    mount_tmpfs(drive)
    try:
        h = Host(config_dir)
        try:
            j = job("a", src, drive / "Backups")
            j.update(encryption_enabled=True, compression=compression)
            h.call("perform_backup", job=j, key_hex="42" * 32)
        finally:
            h.close()
    finally:
        subprocess.run(["umount", "-l", str(drive)], capture_output=True)
    [said] = [p["message"] for p in payloads(h, "backup-error") if "m4.bin" in p["message"]]
    stored = drive / "Backups" / ("m4.bin.zst.enc" if compression else "m4.bin.enc")
    assert said == ("Failed to copy m4.bin: Failed to write the encrypted copy to the backup "
                    f"drive ({stored}): No space left on device"), said


def test_a_full_drive_does_not_say_the_files_were_backed_up(config_dir, tmp_path):
    src, drive = tmp_path / "src", tmp_path / "drive"
    tree(src, {"a.txt": "alpha" * 1000, "b.txt": "beta" * 1000})
    drive.mkdir()
    mount_tmpfs(drive)
    try:
        # Filled to the last byte beside the backup folder, as a drive full of other things.
        subprocess.run(["dd", "if=/dev/zero", f"of={drive / 'filler'}", "bs=64k"],
                       capture_output=True)
        write_config(config_dir, [job("a", src, drive / "Backups")])
        h = started(config_dir)
        try:
            assert invoke(h, "start_backup", jobId="a") is None
        finally:
            h.close()
    finally:
        subprocess.run(["umount", "-l", str(drive)], capture_output=True)
    [done] = payloads(h, "backup-complete")
    # Both copies and the record: three errors.
    assert (done["status"], done["filesCopied"], done["errorsCount"]) == ("failed", 0, 3)
    said = [p["message"] for p in payloads(h, "backup-error")]
    assert [m for m in said if m.startswith(
        "No file could be backed up, and the record of what this backup holds could not be saved "
        "either (")], said
