"""Every route of the engine that writes, against `vellumar web` on a data
folder where nothing can be written (the engine runs under a file-size limit
of 0): each answers 500 with a message that names no path of the data
folder, and leaves every file of the folder as it was.

  full_disk_routes.py seed  BASE_URL DATA_DIR IDS_FILE
      Fills a demo data folder (engine running without a limit) with one of
      each record the routes below work on, and notes their ids.
  full_disk_routes.py check BASE_URL DATA_DIR IDS_FILE
      Runs the table; one line per route, "ok ..." or "FAIL ...". Exits 1
      when a route failed.

Routes that write nothing answer 2xx and also leave the folder as it was;
they are listed with the reason. Left out: POST /api/shutdown (ends the
engine), DELETE /api/logs and POST /api/account/cache/clear (memory only),
POST /api/2fa/trigger (a pending sign-in in memory), POST
/api/files/{id}/install-preflight and install-usb (a device on USB).
"""
import base64
import hashlib
import io
import json
import os
import struct
import subprocess
import sys
import time
import urllib.error
import urllib.request
import zipfile
import zlib


def call(base, method, path, body=None):
    """(status, reply text) of one request; body is JSON, ("form", fields,
    files), ("raw", bytes, content type) or None."""
    data, ctype = None, None
    if isinstance(body, tuple) and body[0] == "form":
        data, ctype = form(body[1], body[2])
    elif isinstance(body, tuple) and body[0] == "raw":
        data, ctype = body[1], body[2]
    elif body is not None:
        data, ctype = json.dumps(body).encode(), "application/json"
    req = urllib.request.Request(base + path, data=data, method=method)
    if ctype:
        req.add_header("Content-Type", ctype)
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.read().decode(errors="replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(errors="replace")
    except Exception as e:  # a reset or a timeout: no reply at all
        return 0, repr(e)


def png(w, h, shade=0):
    rows = b"".join(b"\0" + bytes([0x80 + shade]) * (w * 3) for _ in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def mp4(fill):
    return b"\0\0\0\x18ftypmp42" + bytes([fill]) * 64


def form(fields, files):
    bnd = "FullDiskBoundary"
    out = b""
    for k, v in fields.items():
        out += f'--{bnd}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode()
    for k, (name, data) in files.items():
        out += f'--{bnd}\r\nContent-Disposition: form-data; name="{k}"; filename="{name}"\r\n\r\n'.encode()
        out += data + b"\r\n"
    out += f"--{bnd}--\r\n".encode()
    return out, "multipart/form-data; boundary=" + bnd


def zipped(members):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w") as z:
        for name, data in members.items():
            z.writestr(name, data)
    return b.getvalue()


def seed(base, home):
    ids = {}

    def take(method, path, body=None):
        status, text = call(base, method, path, body)
        if status != 200:
            sys.exit(f"seed: {method} {path}: {status} {text[:300]}")
        return json.loads(text).get("data")

    def state():
        with open(os.path.join(home, "state.json")) as f:
            return json.load(f)

    app = "/api/account/apps/app_demo"
    ids["iap"] = take("POST", app + "/iaps",
                      {"product_id": "com.example.demo.coins", "reference_name": "Coins", "type": "CONSUMABLE"})["id"]
    ids["page"] = take("POST", app + "/custom-pages", {"name": "Page"})["id"]
    ids["pageloc"] = take("POST", f"{app}/custom-pages/{ids['page']}/localizations",
                          {"locale": "en-US", "promotional_text": "P"})["id"]
    ids["exp"] = take("POST", app + "/experiments", {"name": "Exp", "traffic_proportion": 50, "treatments_count": 1})["id"]
    ids["treat"] = take("POST", f"{app}/experiments/{ids['exp']}/treatments", {"name": "T1"})["id"]
    gc = take("PUT", app + "/game-center", {"enabled": True, "leaderboards": [{"name": "LB", "reference": "lb1"}],
                                            "achievements": [{"name": "A", "reference": "a1", "points": 10}]})
    ids["lb"], ids["ach"] = gc["leaderboards"][0]["id"], gc["achievements"][0]["id"]
    for kind, key in (("leaderboards", "lb"), ("achievements", "ach")):
        path = f"{app}/game-center/{kind}/{ids[key]}/localizations"
        take("PUT", path, {"locale": "en-US", "name": "Top"})
        ids[key + "loc"] = take("GET", path)[0]["id"]
    ids["asset"] = take("POST", app + "/assets/upload", ("form", {}, {"file": ("shot.png", png(1290, 2796))}))["asset"]["id"]
    ids["shot"] = take("POST", "/api/account/version-localizations/loc_en/screenshots",
                       ("form", {"display_type": "IPHONE_6_7"}, {"file": ("s.png", png(1290, 2796, 1))}))["screenshot"]["id"]
    for key, fill in (("preview", 0), ("preview2", 1)):
        ids[key] = take("POST", "/api/account/version-localizations/loc_en/previews",
                        ("form", {"display_type": "IPHONE_6_7"}, {"file": (key + ".mp4", mp4(fill))}))["preview"]["id"]
    ids["file"] = take("POST", "/api/files?local_only=1",
                       ("form", {}, {"file": ("App.zip", b"PK\x05\x06" + b"\0" * 18)}))["file"]["id"]
    push = state()["cert_secrets"]["cert_push_01"]
    ids["p12pw"] = push["password"]
    ids["p12file"] = take("POST", "/api/files?local_only=1",
                          ("form", {}, {"file": ("push.p12", base64.b64decode(push["p12"]))}))["file"]["id"]
    ids["udid"] = take("POST", "/api/local/udid-sessions", {})["session"]["id"]
    ids["review"] = take("GET", app + "/reviews")["reviews"][0]["id"]
    ids["acct2"] = take("POST", "/api/login", {"mode": "app", "apple_id": "second@example.com"})["account"]["id"]
    take("POST", "/api/accounts/acct_demo/activate", {})
    # A version waiting for review (to cancel or publish), one ready to submit.
    for ver, locale in (("ver_110", "en-US"), ("ver_shop_200", "zh-Hans")):
        take("POST", f"/api/account/versions/{ver}/localizations",
             {"locale": locale, "name": "Demo", "description": "D", "keywords": "k",
              "support_url": "https://example.com"})
    take("POST", "/api/account/versions/ver_110/build", {"build_id": "build_110"})
    take("POST", "/api/account/versions/ver_110/submit", {})
    # Profiles that name a certificate no longer there, for the clean-up.
    take("DELETE", "/api/account/certs/cert_dist_01")
    ids["p8"] = subprocess.run(
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 | openssl pkcs8 -topk8 -nocrypt",
        shell=True, capture_output=True, text=True, check=True).stdout
    return ids


def rows(I):
    """(method, path, body, expect): expect "save" (500, no path, nothing
    changed) or a reason why the route writes nothing (2xx, nothing
    changed)."""
    app = "/api/account/apps/app_demo"
    gc = app + "/game-center"
    loc = "/api/account/version-localizations/loc_en"
    save = "save"
    return [
        ("DELETE", "/api/account/apikeys", None, save),
        ("DELETE", f"{app}/assets/{I['asset']}", None, save),
        ("DELETE", f"{app}/beta-groups/beta_internal", None, save),
        ("DELETE", f"{app}/beta-groups/beta_internal/testers/tester_demo_1", None, save),
        ("DELETE", f"{app}/custom-pages/{I['page']}", None, save),
        ("DELETE", f"{app}/custom-pages/{I['page']}/localizations/{I['pageloc']}", None, save),
        ("DELETE", f"{app}/experiments/{I['exp']}", None, save),
        ("DELETE", f"{app}/experiments/{I['exp']}/treatments/{I['treat']}", None, save),
        ("DELETE", f"{gc}/achievements/{I['ach']}", None, save),
        ("DELETE", f"{gc}/achievements/{I['ach']}/localizations/{I['achloc']}", None, save),
        ("DELETE", f"{gc}/leaderboards/{I['lb']}", None, save),
        ("DELETE", f"{gc}/leaderboards/{I['lb']}/localizations/{I['lbloc']}", None, save),
        ("DELETE", f"{app}/iaps/{I['iap']}", None, save),
        ("DELETE", "/api/account/bundles/bundle_widget", None, save),
        ("DELETE", "/api/account/certs/cert_dev_01", None, save),
        ("DELETE", "/api/account/devices/device_03", None, save),
        ("DELETE", "/api/account/profiles/profile_dev_01", None, save),
        ("DELETE", "/api/account/push/channels/push_channel_01", None, save),
        ("DELETE", "/api/account/push/channels/push_channel_01/devices/push_dev_01", None, save),
        ("DELETE", f"{loc}/screenshots/{I['shot']}", None, save),
        ("DELETE", f"{loc}/previews/{I['preview']}", None, save),
        ("DELETE", f"/api/accounts/{I['acct2']}", None, save),
        ("DELETE", f"/api/files/{I['file']}", None, save),
        ("DELETE", "/api/local/udid-sessions?scope=all", None, save),
        ("DELETE", f"/api/local/udid-sessions/{I['udid']}", None, save),
        ("PATCH", app, {"name": "Renamed"}, save),
        ("PATCH", f"{app}/custom-pages/{I['page']}", {"name": "Renamed"}, save),
        ("PATCH", f"{app}/custom-pages/{I['page']}/localizations/{I['pageloc']}", {"promotional_text": "Q"}, save),
        ("PATCH", f"{app}/experiments/{I['exp']}", {"name": "Renamed"}, save),
        ("PATCH", f"{app}/experiments/{I['exp']}/treatments/{I['treat']}", {"name": "Renamed"}, save),
        ("PATCH", f"{gc}/achievements/{I['ach']}", {"name": "Renamed"}, save),
        ("PATCH", f"{gc}/leaderboards/{I['lb']}", {"name": "Renamed"}, save),
        ("PATCH", f"{app}/iaps/{I['iap']}", {"reference_name": "Renamed"}, save),
        ("PATCH", app + "/info", {"name": "Renamed"}, save),
        ("PATCH", "/api/account/devices/device_01", {"name": "Renamed"}, save),
        ("PATCH", "/api/account/versions/ver_shop_200", {"copyright": "2027 Example"}, save),
        ("POST", "/api/2fa/submit", {"code": "123456", "apple_id": "new@example.com"}, save),
        ("POST", "/api/account/apikeys/create", {"name": "Key"}, save),
        ("POST", "/api/account/apikeys/import",
         {"key_id": "ABCDE12345", "issuer_id": "69a6de7e-0000-47e3-e053-5b8c7c11a4d1", "p8": I["p8"]}, save),
        ("POST", "/api/account/apps", {"name": "New", "bundle_id": "com.example.new", "sku": "NEW1"}, save),
        ("POST", app + "/assets",
         {"name": "remote.png", "kind": "SCREENSHOT", "url": "https://example.com/r.png", "dimensions": "1290x2796"}, save),
        ("POST", app + "/assets/place", {"asset_ids": [I["asset"]], "version_id": "ver_100", "locale": "en-US"}, save),
        ("POST", app + "/assets/upload", ("form", {}, {"file": ("c.png", png(1290, 2796, 2))}), save),
        ("POST", app + "/beta-groups", {"name": "External"}, save),
        ("POST", app + "/beta-groups/beta_internal/distribute", {"build_id": "build_100"}, save),
        ("POST", app + "/beta-groups/beta_internal/testers", {"email": "new@example.com"}, save),
        ("POST", app + "/builds/build_110/beta-submit", {}, save),
        ("POST", app + "/builds/build_110/compliance", {"uses_non_exempt_encryption": False}, save),
        ("POST", app + "/custom-pages", {"name": "Page 2"}, save),
        ("POST", app + "/custom-pages/from-version", {"name": "Page 3", "from_version_id": "ver_100"}, save),
        ("POST", f"{app}/custom-pages/{I['page']}/localizations", {"locale": "fr-FR", "promotional_text": "F"}, save),
        ("POST", app + "/experiments", {"name": "Exp 2", "traffic_proportion": 20, "treatments_count": 1}, save),
        ("POST", f"{app}/experiments/{I['exp']}/treatments", {"name": "T2"}, save),
        ("POST", app + "/iaps", {"product_id": "com.example.demo.gems", "reference_name": "Gems", "type": "CONSUMABLE"}, save),
        ("POST", f"{app}/iaps/{I['iap']}/screenshot", ("form", {}, {"file": ("r.png", png(640, 920, 3))}), save),
        ("POST", app + "/privacy/publish", {}, save),
        ("POST", app + "/privacy/unpublish", {}, save),
        ("POST", f"{app}/reviews/{I['review']}/response", {"response_body": "Thanks"}, save),
        ("POST", app + "/subscription-groups", {"reference_name": "Group 2"}, save),
        ("POST", app + "/versions", {"version_string": "1.2.0"}, save),
        ("POST", "/api/account/bundles", {"identifier": "com.example.other", "name": "Other"}, save),
        ("POST", "/api/account/certs", {"type": "IOS_DEVELOPMENT", "common_name": "New"}, save),
        ("POST", "/api/account/certs/cert_dev_01/cloud", {}, save),
        ("POST", "/api/account/devices", {"udid": "00008120-0011223344556677", "name": "New"}, save),
        ("POST", "/api/account/devices/batch", {"devices": [{"udid": "00008120-0011223344556688", "name": "B"}]}, save),
        ("POST", "/api/account/devices/import",
         {"text": "Device ID\tDevice Name\tDevice Platform\n00008120-0011223344556699\tImp\tIOS\n"}, save),
        ("POST", "/api/account/devices/reset", {"confirm": True}, save),
        ("POST", "/api/account/devices/reset-permission", {}, save),
        ("POST", "/api/account/fallback", {"fallback_account_id": I["acct2"], "global": True}, save),
        ("POST", "/api/account/profiles",
         {"name": "P", "bundle_id": "bundle_demo", "type": "IOS_APP_DEVELOPMENT",
          "certificate_ids": ["cert_dev_01"], "device_ids": ["device_01"]}, save),
        ("POST", "/api/account/profiles/cleanup", {}, save),
        ("POST", "/api/account/profiles/ensure", {"bundle_id": "com.example.shop", "type": "IOS_APP_STORE"}, save),
        ("POST", "/api/account/profiles/profile_dev_01/rebuild", {}, save),
        ("POST", "/api/account/push/channels",
         {"name": "C", "bundle_id": "com.example.x", "auth_mode": "token", "key_id": "K", "team_id": "T", "p8": I["p8"]},
         save),
        ("POST", "/api/account/push/channels/push_channel_01/devices", {"token": "ab" * 32}, save),
        ("POST", "/api/account/push/channels/push_channel_01/send", {"title": "T", "body": "B"}, save),
        ("POST", "/api/account/push/register", {"bundle_id": "com.example.demo", "token": "cd" * 32}, save),
        ("POST", "/api/account/push/unlock-cert", {"cert_id": "cert_push_01", "password": I["p12pw"]},
         "checks a certificate's password and stores nothing"),
        ("POST", "/api/account/teams/F6G7H8J9K0/activate", {}, save),
        ("POST", loc + "/screenshots", ("form", {"display_type": "IPHONE_6_7"}, {"file": ("s2.png", png(1290, 2796, 4))}),
         save),
        ("POST", loc + "/screenshots/copy", {"target_locales": ["zh-Hans"]}, save),
        ("POST", loc + "/previews", ("form", {"display_type": "IPHONE_6_7"}, {"file": ("p3.mp4", mp4(3))}), save),
        ("POST", loc + "/previews/reorder", {"display_type": "IPHONE_6_7", "preview_ids": [I["preview2"], I["preview"]]},
         save),
        ("PUT", loc + "/previews/reorder", {"display_type": "IPHONE_6_7", "preview_ids": [I["preview2"], I["preview"]]},
         save),
        ("PUT", loc + "/screenshots/reorder", {"display_type": "IPHONE_6_7", "screenshot_ids": [I["shot"]]}, save),
        ("POST", "/api/account/versions/ver_shop_200/build", {"build_id": "build_100"}, save),
        ("POST", "/api/account/versions/ver_110/cancel-review", {}, save),
        ("POST", "/api/account/versions/ver_shop_200/localizations", {"locale": "fr-FR", "name": "Nom"}, save),
        ("POST", "/api/account/versions/ver_100/localizations/translate",
         {"source_locale": "en-US", "target_locales": ["zh-Hans"], "overwrite": True,
          "translations": {"zh-Hans": {"name": "名"}}}, save),
        ("POST", "/api/account/versions/ver_100/metadata/import",
         ("raw", zipped({"metadata/en-US/name.txt": "Imported"}), "application/zip"), save),
        ("POST", "/api/account/versions/ver_110/publish", {}, save),
        ("POST", "/api/account/versions/ver_110/review-attachments", ("form", {}, {"file": ("notes.txt", b"hello")}), save),
        ("POST", "/api/account/versions/ver_110/review-detail", {"notes": "N"}, save),
        ("POST", "/api/account/versions/ver_shop_200/submit", {}, save),
        ("POST", f"/api/accounts/{I['acct2']}/activate", {}, save),
        ("POST", "/api/files?local_only=1", ("form", {}, {"file": ("F.zip", b"PK\x05\x06" + b"\0" * 18)}), save),
        ("POST", f"/api/files/{I['p12file']}/export-key", {"password": I["p12pw"]}, "answers the key and stores nothing"),
        ("POST", "/api/local/udid-sessions", {}, save),
        ("POST", f"/api/local/udid-sessions/{I['udid']}/cancel", {}, save),
        ("POST", f"/api/local/udid-sessions/{I['udid']}/complete", {"udid": "00008120-00AABBCCDDEEFF00"}, save),
        ("POST", "/api/login", {"mode": "app", "apple_id": "other@example.com"}, save),
        ("POST", "/api/logout", {}, save),
        ("POST", "/api/push/register", {"bundle_id": "com.example.demo", "token": "ef" * 32}, save),
        ("POST", "/api/settings/mode", {"demo": False}, save),
        ("PUT", app + "/availability", {"territories": ["USA"]}, save),
        ("PUT", app + "/builds/build_110/beta-notes", {"locale": "en-US", "whats_new": "W"}, save),
        ("PUT", app + "/data-usages", {"data_usages": []}, save),
        ("PUT", gc, {"enabled": False}, save),
        ("PUT", f"{gc}/achievements/{I['ach']}/localizations", {"locale": "fr-FR", "name": "Gagne"}, save),
        ("PUT", f"{gc}/leaderboards/{I['lb']}/localizations", {"locale": "fr-FR", "name": "Haut"}, save),
        ("PUT", f"{app}/iaps/{I['iap']}/localizations", {"locale": "fr-FR", "name": "Pièces"}, save),
        ("PUT", f"{app}/iaps/{I['iap']}/price", {"price_point": "1.99", "territory": "USA"}, save),
        ("PUT", app + "/price", {"price_point": "1.99", "base_territory": "USA"}, save),
        ("PUT", "/api/account/bundles/bundle_demo", {"name": "Renamed"}, save),
        ("PUT", f"/api/accounts/{I['acct2']}/fallback", {"fallback_account_id": "acct_demo"}, save),
        ("PUT", "/api/settings/advanced", {"concurrency": 2}, save),
        ("PUT", "/api/settings/agreements", {"accepted": True}, save),
        ("PUT", "/api/settings/mode", {"demo": False}, save),
        ("PUT", "/api/settings/network/proxy", {"proxy_enabled": True, "proxy": "http://127.0.0.1:3128"}, save),
        ("PUT", "/api/settings/translate", {"base_url": "https://example.com/v1", "model": "m"}, save),
    ]


def contents(home):
    """Every file of the data folder (but its lock) with a digest of its bytes."""
    out = {}
    for root, _, files in os.walk(home):
        for name in files:
            path = os.path.join(root, name)
            if name == "state.lock":
                continue
            with open(path, "rb") as f:
                out[os.path.relpath(path, home)] = hashlib.sha256(f.read()).hexdigest()
    return out


def check(base, home, ids):
    homes = {home, os.path.realpath(home)}
    failed = False
    for method, path, body, expect in rows(ids):
        before = contents(home)
        status, text = call(base, method, path, body)
        time.sleep(0.05)  # anything the route does after its reply
        after = contents(home)
        changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
        try:
            message = json.loads(text).get("message", "")
        except ValueError:
            message = text[:200]
        problems = []
        if expect == "save":
            if status != 500:
                problems.append(f"status {status}")
            if any(h in text for h in homes):
                problems.append("the reply names the data folder")
        elif not 200 <= status < 300:
            problems.append(f"status {status} (expected 2xx: {expect})")
        if changed:
            problems.append("changed " + ", ".join(changed))
        word = "FAIL" if problems else "ok"
        failed = failed or bool(problems)
        print(f"{word} {method} {path}: {'; '.join(problems) or status} | {message[:200]}", flush=True)
    return failed


def main():
    what, base, home, idsPath = sys.argv[1:5]
    if what == "seed":
        with open(idsPath, "w") as f:
            json.dump(seed(base, home), f)
        return 0
    with open(idsPath) as f:
        ids = json.load(f)
    return 1 if check(base, home, ids) else 0


if __name__ == "__main__":
    sys.exit(main())
