#!/usr/bin/python3
"""Opens pages of a status site in headless Chromium through the DevTools
protocol and prints what a person and the browser saw, as one JSON object:
every request the pages made, every console message and script error, and the
text of each page. Screenshots of the first page (desktop and phone width) go
to SHOT and SHOT with "-phone" before its extension; the widths its pictures
are shown at, at each width, go with the rest ("image_widths_390": [...]).

    report_browser.py SHOT PAGE.html [PAGE.html ...]
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket


def main():
    shot = sys.argv[1]
    pages = [os.path.abspath(p) for p in sys.argv[2:]]
    profile = tempfile.mkdtemp(prefix="vondrel-chromium-")
    browser = subprocess.Popen(
        ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
         "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--disable-extensions",
         "--user-data-dir=" + profile, "--remote-debugging-port=0",
         "--remote-allow-origins=*", "--window-size=1280,900", "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        for _ in range(600):
            if os.path.exists(port_file) and open(port_file).read().count("\n") >= 1:
                break
            time.sleep(0.05)
        port = open(port_file).read().split("\n")[0]
        targets = json.load(urllib.request.urlopen("http://127.0.0.1:%s/json/list" % port))
        url = [t for t in targets if t["type"] == "page"][0]["webSocketDebuggerUrl"]
        ws = websocket.create_connection(url, timeout=60, suppress_origin=True)
        result = {"requests": [], "errors": [], "pages": []}
        ids = [0]

        def note(event):
            method, p = event.get("method"), event.get("params", {})
            if method == "Network.requestWillBeSent":
                result["requests"].append(p["request"]["url"])
            elif method == "Runtime.consoleAPICalled" and p.get("type") in ("error", "warning", "assert"):
                result["errors"].append("console %s: %s" % (p["type"], json.dumps(p.get("args"))))
            elif method == "Runtime.exceptionThrown":
                result["errors"].append("exception: " + json.dumps(p.get("exceptionDetails")))
            elif method == "Log.entryAdded" and p["entry"].get("level") in ("error", "warning"):
                result["errors"].append("log %s: %s %s" % (p["entry"]["level"], p["entry"].get("text"), p["entry"].get("url", "")))

        def call(method, params=None, until=None):
            ids[0] += 1
            ws.send(json.dumps({"id": ids[0], "method": method, "params": params or {}}))
            answer = None
            while True:
                message = json.loads(ws.recv())
                if message.get("id") == ids[0]:
                    answer = message.get("result", {})
                    if until is None:
                        return answer
                elif "method" in message:
                    note(message)
                    if until is not None and message["method"] == until and answer is not None:
                        return answer

        for domain in ("Network", "Runtime", "Log", "Page"):
            call(domain + ".enable")
        for n, page in enumerate(pages):
            call("Page.navigate", {"url": "file://" + page}, until="Page.loadEventFired")
            text = call("Runtime.evaluate", {"expression": "document.body.innerText", "returnByValue": True})
            scripts = call("Runtime.evaluate", {"expression": "document.scripts.length", "returnByValue": True})
            result["pages"].append({"page": page, "text": text["result"].get("value", ""),
                                    "scripts": scripts["result"].get("value", -1)})
            if n == 0:
                for width, height, mobile, name in ((1280, 900, False, shot),
                                                    (390, 844, True, shot.replace(".png", "-phone.png"))):
                    call("Emulation.setDeviceMetricsOverride",
                         {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})
                    time.sleep(0.3)
                    png = call("Page.captureScreenshot", {"format": "png"})
                    with open(name, "wb") as f:
                        f.write(base64.b64decode(png["data"]))
                    widths = call("Runtime.evaluate", {
                        "expression": "Array.from(document.images, i => i.getBoundingClientRect().width)",
                        "returnByValue": True})
                    result["image_widths_%d" % width] = widths["result"].get("value", [])
                call("Emulation.clearDeviceMetricsOverride")
        # Anything still on its way.
        ws.settimeout(0.5)
        try:
            while True:
                message = json.loads(ws.recv())
                if "method" in message:
                    note(message)
        except Exception:
            pass
        print(json.dumps(result))
    finally:
        browser.kill()
        browser.wait()
        shutil.rmtree(profile, ignore_errors=True)


main()
