def test_host_answers_and_reports_unknown_ops(host):
    import pytest
    from conftest import HostError
    assert "list_ops" in host.call("list_ops")
    with pytest.raises(HostError, match="unknown op nope"):
        host.call("nope")


def test_arguments_that_do_not_read_are_refused_before_the_op_runs(host, tmp_path):
    import pytest
    from conftest import HostError
    target = tmp_path / "never-written"
    cases = [
        ("write_file_atomically", {"text": "x"}, "argument `path` of op `write_file_atomically` is missing"),
        ("write_file_atomically", {"path": str(target), "text": 5},
         "argument `text` of op `write_file_atomically`: invalid type: integer `5`, expected a string"),
        ("derive_key_id", {"key_hex": "00"}, "argument `key_hex` of op `derive_key_id`: "),
        ("perform_backup", {"job": {"name": "no id"}}, "argument `job` of op `perform_backup`: missing field"),
        ("update_config", {"edits": [{"add_job": {}, "remove_job": "x"}]},
         "argument `edits` of op `update_config`: an edit is an object with one key"),
    ]
    for op, args, sentence in cases:
        with pytest.raises(HostError) as e:
            host.call(op, **args)
        assert str(e.value).startswith(sentence), op
    assert not target.exists()
    assert "list_ops" in host.call("list_ops")  # the host is still answering
