"""The browser of the sign-in tests. The program runs it as its browser opener, with a plan
file and the sign-in URL as arguments: it follows the plan's steps against the program's
loopback listener and the fake drive's sign-in page, and writes what each step got back into
the plan's "out" file as JSON.

Steps: "favicon" (the site icon, no query), "favicon6" (the same over [::1]), "wrong_state" (a
code with a state nobody asked for), "code_without_eq" ("?code&state=x"), "follow" (the sign-in
URL itself, whose redirect leads back to the listener)."""
import http.client
import json
import os
import ssl
import sys
import urllib.error
import urllib.parse
import urllib.request


def fetch(url, context):
    try:
        with urllib.request.urlopen(url, context=context, timeout=30) as r:
            return {"status": r.status, "body": r.read().decode(),
                    "type": r.headers.get("Content-Type")}
    except urllib.error.HTTPError as e:
        return {"status": e.code, "body": e.read().decode(), "type": e.headers.get("Content-Type")}
    except Exception as e:  # the listener may be gone; the test reads the reason
        return {"status": None, "error": repr(e)}


def get_raw(host, port, target):
    conn = http.client.HTTPConnection(host, port, timeout=30)
    try:
        conn.request("GET", target)
        r = conn.getresponse()
        return {"status": r.status, "body": r.read().decode()}
    except Exception as e:
        return {"status": None, "error": repr(e)}
    finally:
        conn.close()


def main():
    plan_path, url = sys.argv[1], sys.argv[2]
    with open(plan_path) as f:
        plan = json.load(f)
    context = ssl.create_default_context(cafile=plan["ca_file"])
    query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query))
    redirect = urllib.parse.urlsplit(query["redirect_uri"])
    port = redirect.port
    results = {"url": url, "steps": []}
    for step in plan["steps"]:
        if step == "favicon":
            got = fetch(f"http://localhost:{port}/favicon.ico", context)
        elif step == "favicon6":
            got = get_raw("::1", port, "/favicon.ico")
        elif step == "wrong_state":
            got = fetch(f"http://localhost:{port}/callback?code=abc&state=not-ours", context)
        elif step == "code_without_eq":
            got = fetch(f"http://localhost:{port}/callback?code&state=x", context)
        elif step == "follow":
            got = fetch(url, context)
        else:
            got = {"error": "unknown step " + step}
        results["steps"].append({"step": step, **got})
    # Written whole, then renamed: the test reads the file as soon as it appears.
    with open(plan["out"] + ".part", "w") as f:
        json.dump(results, f)
    os.replace(plan["out"] + ".part", plan["out"])


main()
