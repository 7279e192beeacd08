"""The update service as an authenticating proxy: what a scenario's `service.proxy` makes it do."""

import base64

import pytest

PROXY = {"user": "proxyuser", "password": "s3cr#t pass"}
CATALOG = "/core/v4/products/all"


@pytest.mark.scenario("managed_mac", service={
    "files": {CATALOG: {"text": "<products/>\n"}}, "proxy": PROXY})
def test_requests_without_the_credentials_get_407(machine):
    good = base64.b64encode(b"proxyuser:s3cr#t pass").decode()
    bad = base64.b64encode(b"proxyuser:guess").decode()
    fmt = "-w '%{http_code} %header{proxy-authenticate}\\n'"
    cases = [
        # (curl arguments, status line, what the log says about the credentials)
        (f"http://127.0.0.1:8080{CATALOG}", "407 Basic realm=\"macsim\"", "none"),
        (f"-H 'Proxy-Authorization: Basic {bad}' http://127.0.0.1:8080{CATALOG}",
         "407 Basic realm=\"macsim\"", "wrong"),
        (f"-H 'Proxy-Authorization: Basic !!!' http://127.0.0.1:8080{CATALOG}",
         "407 Basic realm=\"macsim\"", "wrong"),
        (f"-H 'Proxy-Authorization: Basic {good}' http://127.0.0.1:8080{CATALOG}", "200 ", "ok"),
        # used as a real proxy: the absolute address of the maker's host, credentials by curl
        (f"-x http://127.0.0.1:8080 -U 'proxyuser:s3cr#t pass' http://vyre.corvane.com{CATALOG}",
         "200 ", "ok"),
    ]
    script = "".join(f"curl -sS -o /dev/null {fmt} {args}; " for args, _, _ in cases)
    result = machine.run(["sh", "-c", script])
    assert result.code == 0, result.stderr
    assert result.stdout.splitlines() == [status for _, status, _ in cases]
    log = machine.service_log()
    assert [(e["status"], e["proxy_auth"]) for e in log] == [
        (int(status.split()[0]), auth) for _, status, auth in cases]
    text = machine.read("/private/var/macsim/service.log")
    assert good not in text and "s3cr#t" not in text
    assert log[3]["headers"]["Proxy-Authorization"] == "****"
    # The credentials live in a file only root can read, never on a command line.
    assert machine.run(["stat", "-c", "%a %U", "/private/var/macsim/proxy.json"]).stdout == "600 root\n"


@pytest.mark.scenario("managed_mac")
def test_service_without_proxy_asks_for_nothing(machine):
    result = machine.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                          "http://127.0.0.1:8080/core/v4/products/all"])
    assert result == (0, "200", "")
    assert "proxy_auth" not in machine.service_log()[0]
    assert not machine.exists("/private/var/macsim/proxy.json")


@pytest.mark.parametrize("proxy", [{"user": "a"}, {"user": "a:b", "password": "c"}, "a:b"])
def test_bad_proxy_settings_are_refused(tmp_path, proxy):
    from macsim_lib import Machine, MacsimError
    with pytest.raises(MacsimError, match="service.proxy"):
        Machine.build("console_user", tmp_path / "mac", overrides={"service": {"proxy": proxy}})
