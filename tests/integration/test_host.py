def test_host_answers_and_reports_unknown_ops(host):
    import pytest
    from conftest import HostError
    assert "list_ops" in host.call("list_ops")
    with pytest.raises(HostError, match="unknown op nope"):
        host.call("nope")
