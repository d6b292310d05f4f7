#!/usr/bin/python3
"""Drives the web interface in headless Chromium through chromedriver: first
run, login, every main page, the markup-named client shown as text, endpoint
errors shown as messages, and (when the reference client is given) a PIN
pairing typed into the PIN page.

Environment: BASE_URL, SHOTS (screenshot directory), EVIL_NAME, T (scratch
directory), HOME_SAYS (what the home page must end up saying about streaming),
CHECKS ("home": only the first run and the home page; "mic": only the first
run and the microphone test; "isos": only the first run and the ISO library,
with HOST_PID, the host whose mount namespace holds ISO_DIR; "vms" and
"vms-libvirtd": only the first run and the VM list, with IMAGE_DIR and for
the latter LV_URI, the private libvirtd's), and for the
pairing REFCLIENT and GAMESTREAM_PORT.
"""
import base64
import hashlib
import json
import os
import re
import subprocess
import sys
import time

from selenium import webdriver
from selenium.common.exceptions import (StaleElementReferenceException, TimeoutException,
                                        UnexpectedAlertPresentException)
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common import utils
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec
from selenium.webdriver.support.ui import Select, WebDriverWait

BASE = os.environ["BASE_URL"]
SHOTS = os.environ["SHOTS"]
EVIL = os.environ["EVIL_NAME"]
SCRATCH = os.environ["T"]
LOGIN = ("owner", "correct horse")
WAIT = 60  # seconds for anything the page does: a failure bound, on a machine that may be loaded


def host_said(log):
    with open(log, errors="replace") as f:
        return f.read()


def step(text):
    print("- " + text, flush=True)


CHROMIUM_FLAGS = ("--headless=new", "--ignore-certificate-errors", "--disable-gpu", "--disable-dev-shm-usage",
                  "--disable-quic", "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--no-first-run", "--window-size=1280,900")


class LoopbackService(Service):
    """chromedriver reached at 127.0.0.1: a minimal system may have no
    /etc/hosts, and then "localhost", which Selenium would use, names nothing."""

    @property
    def service_url(self):
        return f"http://127.0.0.1:{self.port}"

    def is_connectable(self):
        return utils.is_connectable(self.port, "127.0.0.1")


def start_chromium():
    """Chromium started here with its DevTools on 127.0.0.1, for chromedriver to
    attach to: launched by chromedriver it would be reached as "localhost"."""
    profile = os.path.join(SCRATCH, "chrome")
    args = ["/usr/bin/chromium", *CHROMIUM_FLAGS, "--user-data-dir=" + profile,
            "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", "about:blank"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    log = open(os.path.join(SCRATCH, "chromium.log"), "wb")
    process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    active = os.path.join(profile, "DevToolsActivePort")
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with open(active) as f:
                port = f.readline().strip()
            if port:
                return process, int(port)
        except OSError:
            pass
        time.sleep(0.05)
    stop_process(process)
    raise AssertionError("Chromium did not open its DevTools port within 30 s (see chromium.log)")


def stop_process(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def make_driver(port):
    options = Options()
    options.debugger_address = f"127.0.0.1:{port}"
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = LoopbackService("/usr/bin/chromedriver", log_path=os.path.join(SCRATCH, "chromedriver.log"))
    return webdriver.Chrome(service=service, options=options)


class Browser:
    """One Chromium; problems collects script errors, dialogs and console errors."""

    def __init__(self):
        self.chromium, port = start_chromium()
        try:
            self.driver = make_driver(port)
        except Exception:
            stop_process(self.chromium)
            raise
        self.problems = []

    def close(self):
        try:
            self.driver.quit()
        finally:
            stop_process(self.chromium)

    def sign_in(self, user, password):
        # Every request of the page, its fetches included, carries the login.
        token = base64.b64encode(f"{user}:{password}".encode()).decode()
        self.driver.execute_cdp_cmd("Network.enable", {})
        self.driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"Authorization": "Basic " + token}})

    def collect_console(self):
        for entry in self.driver.get_log("browser"):
            # Refused requests that the test provokes are logged as failed loads.
            if entry["level"] == "SEVERE" and "Failed to load resource" not in entry["message"]:
                self.problems.append("console: " + entry["message"])

    def open(self, route, heading):
        self.driver.get(BASE + route)
        status = self.driver.execute_script("return performance.getEntriesByType('navigation')[0].responseStatus")
        assert status == 200, f"{route} answers {status}"
        self.wait_for_text((By.TAG_NAME, "h1"), heading)

    def wait(self, condition, what):
        try:
            return WebDriverWait(self.driver, WAIT).until(condition)
        except UnexpectedAlertPresentException as e:
            raise AssertionError(f"a dialog appeared while waiting for {what}: {e.alert_text}") from e
        except TimeoutException as e:
            raise AssertionError(f"timed out waiting for {what}") from e

    def wait_for_text(self, locator, text):
        """Until some element that the locator finds shows the text."""
        def shown(driver):
            try:
                return any(text in e.text for e in driver.find_elements(*locator))
            except StaleElementReferenceException:
                return False
        return self.wait(shown, f"{text!r} in {locator}")

    def element(self, css):
        return self.wait(ec.presence_of_element_located((By.CSS_SELECTOR, css)), css)

    def fill(self, css, text):
        field = self.element(css)
        field.clear()
        field.send_keys(text)

    def click(self, css):
        target = self.wait(ec.element_to_be_clickable((By.CSS_SELECTOR, css)), css)
        # In the middle of the window, clear of the Configuration page's sticky Save bar.
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", target)
        target.click()

    def shot(self, name):
        # The whole page, not only the window.
        shot = self.driver.execute_cdp_cmd("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})
        with open(os.path.join(SHOTS, name + ".png"), "wb") as f:
            f.write(base64.b64decode(shot["data"]))


def first_run(b):
    b.driver.get(BASE + "/")
    assert b.driver.current_url.endswith("/welcome"), "a host without a login sends / to the welcome page"
    b.wait_for_text((By.TAG_NAME, "h1"), "Welcome to Vantorel")
    b.shot("welcome")
    step("welcome page reached without a login")
    b.fill("#username", LOGIN[0])
    b.fill("#password", LOGIN[1])
    b.fill("#confirm", "something else")
    b.click("button[type=submit]")
    b.wait_for_text((By.ID, "message"), "The two passwords differ.")
    b.fill("#confirm", LOGIN[1])
    b.click("button[type=submit]")
    b.wait_for_text((By.ID, "message"), "Login saved.")
    b.wait(ec.visibility_of_element_located((By.ID, "sign-in")), "the sign-in link")
    step("login set from the welcome page")


def home(b):
    says = os.environ["HOME_SAYS"]
    b.open("/", "Your streaming host")
    try:
        b.wait_for_text((By.ID, "state"), says)
    except AssertionError as e:
        raise AssertionError(f"{e}; the home page says {b.element('#state').text!r}") from e
    text = b.element("#state").text
    if says != "Ready to stream.":
        assert "Ready to stream." not in text, f"a host that cannot stream says {text!r}"
    b.shot("index")
    step(f"home page says {text!r}")


def clients(b):
    b.open("/clients", "Paired clients")
    name = b.element("#clients .client-name")
    assert name.text == EVIL, f"the device name shows literally, not {name.text!r}"
    assert not b.driver.find_elements(By.CSS_SELECTOR, "#clients img"), "no element made from the name"
    b.shot("clients")
    step("markup in a device name shows as text")


def pin(b):
    b.open("/pin", "Pair a client")
    b.fill("#pin", "12")
    b.click("button[type=submit]")
    b.wait_for_text((By.ID, "result"), "Type the four digits")
    b.fill("#pin", "4321")
    b.click("button[type=submit]")
    b.wait_for_text((By.ID, "result"), "No client was waiting for this PIN")
    b.shot("pin")
    step("PIN page says when no client was waiting")


def users(b):
    b.open("/users", "Users")
    b.element("#empty")
    b.fill("#new-user", "alice")
    b.fill("#new-user-password", "short")
    b.click("#add-form button[type=submit]")
    b.wait_for_text((By.ID, "message"), "Password too short (min 8)")
    step("an endpoint error shows as its message")
    b.fill("#new-user-password", "long enough password")
    b.click("#add-form button[type=submit]")
    b.wait_for_text((By.CSS_SELECTOR, "#users .user-name"), "alice")
    b.shot("users")
    b.click("button[aria-label='Remove alice']")
    b.wait_for_text((By.ID, "message"), "“alice” was removed.")
    b.wait(ec.visibility_of_element_located((By.ID, "empty")), "the empty list")
    assert not b.driver.find_elements(By.CSS_SELECTOR, "#users li")
    step("users added and removed")


def troubleshooting(b):
    b.open("/troubleshooting", "Troubleshooting")
    b.wait_for_text((By.ID, "summary"), "The host is ready.")
    b.wait_for_text((By.CSS_SELECTOR, "#details dd"), "complete")
    b.wait_for_text((By.CSS_SELECTOR, "#details dd"), "none found")  # this host has no display
    b.wait_for_text((By.CSS_SELECTOR, "#stages li[data-state='done']"), "Complete")
    b.wait(lambda d: d.execute_script(
        "return !document.getElementById('log').hidden || !document.getElementById('log-message').hidden"),
        "the log section")
    b.shot("troubleshooting")
    step("troubleshooting shows the start-up stage and the log section")
    # This host records no sound server and has no bridge program.
    b.click("#mic-test")
    b.wait_for_text((By.ID, "mic-message"), "Failed to start test mic")
    assert b.element("#mic-value").text == "0.00"
    b.click("#sonobus-open")
    b.wait_for_text((By.ID, "mic-message"), "Failed to launch Sonobus UI")
    step("the microphone test and the SonoBus button say why they cannot start")


def microphone(b):
    """The host's default source carries a tone: the test button shows its level."""
    b.open("/troubleshooting", "Troubleshooting")
    b.click("#mic-test")
    b.wait_for_text((By.ID, "mic-message"), "Listening.")

    def level(d):
        try:
            return float(d.find_element(By.ID, "mic-value").text or 0)
        except (ValueError, StaleElementReferenceException):
            return 0.0
    b.wait(lambda d: level(d) > 0.1, "a level above 0.1 from the tone")
    assert b.element("#mic-stop").is_enabled() and not b.element("#mic-test").is_enabled()
    shown = level(b.driver)
    b.shot("microphone")
    b.click("#mic-stop")
    b.wait_for_text((By.ID, "mic-message"), "The test is stopped.")
    assert b.element("#mic-value").text == "0.00"
    assert b.element("#mic-test").is_enabled()
    step(f"the microphone test showed the tone at level {shown:.2f} and stopped")


def in_host_namespace(*command):
    """A command in the host's mount namespace, where its ISO directory is a
    tmpfs that nothing outside sees."""
    return subprocess.run(["nsenter", "-t", os.environ["HOST_PID"], "-m", "--", *command],
                          capture_output=True, text=True, timeout=120)


def host_file_digest(path):
    done = in_host_namespace("sha256sum", path)
    return done.stdout.split()[0] if done.returncode == 0 else f"unreadable: {done.stderr.strip()}"


def host_log_text():
    return host_said(os.path.join(SCRATCH, "host.log"))


def isos(b):
    iso_dir = os.environ["ISO_DIR"]
    b.driver.set_script_timeout(WAIT)
    b.open("/vms", "Virtual machines")
    b.wait(ec.visibility_of_element_located((By.ID, "isos-empty")), "the empty library")
    b.wait(lambda d: re.fullmatch(r"[0-9.]+ (bytes|KiB|MiB|GiB|TiB)", d.find_element(By.ID, "storage-free").text),
           "the storage figures")
    step(f"the empty library and its storage figures show (free: {b.element('#storage-free').text})")

    # The browser's own multipart form: the file arrives byte for byte, the
    # line break that ends the file its own and kept.
    form = os.path.join(SCRATCH, "form.iso")
    form_data = os.urandom((10 << 20) - 2) + b"\r\n"
    with open(form, "wb") as f:
        f.write(form_data)
    b.element("#iso-file").send_keys(form)
    reply = b.driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const data = new FormData();
        data.append('file', document.getElementById('iso-file').files[0]);
        fetch('/api/vms/isos/upload', {method: 'POST', body: data})
          .then((r) => r.text()).then(done, (e) => done(String(e)));""")
    assert json.loads(reply) == {"filename": "form.iso", "size_bytes": 10 << 20, "status": True}, reply
    assert host_file_digest(os.path.join(iso_dir, "form.iso")) == hashlib.sha256(form_data).hexdigest()
    step("a 10 MiB FormData upload arrived byte for byte")

    # The page's own upload goes in chunks; the full tmpfs stops it after the
    # first, and once the tmpfs has grown it goes on from what arrived.
    big = os.path.join(SCRATCH, "big.iso")
    big_data = os.urandom(72 << 20)
    with open(big, "wb") as f:
        f.write(big_data)
    b.driver.get(BASE + "/vms")
    b.wait_for_text((By.CSS_SELECTOR, "#isos .iso-name"), "form.iso")
    b.element("#iso-file").send_keys(big)
    b.click("#iso-upload")
    b.wait_for_text((By.ID, "iso-message"), "stopped at")
    stopped = b.element("#iso-message").text
    assert "No space left on device" in stopped and "Choose Upload again" in stopped, stopped
    part = os.path.join(iso_dir, ".big.iso.part")
    size = in_host_namespace("stat", "-c", "%s", part).stdout.strip()
    assert size == str(8 << 20), f"the part file holds {size} bytes after the refused chunk"
    b.shot("vms-isos-stopped")
    step(f"the full disk stopped the chunked upload: {stopped!r}")

    grown = in_host_namespace("mount", "-o", "remount,size=128m", iso_dir)
    assert grown.returncode == 0, grown.stderr
    log_before = len(host_log_text())
    b.click("#iso-upload")
    b.wait_for_text((By.ID, "iso-message"), "“big.iso” was uploaded (72.0 MiB).")
    b.wait_for_text((By.CSS_SELECTOR, "#isos li"), "big.iso")
    assert "72.0 MiB" in b.element("#isos").text
    # The last chunk's request lines reach the log file by its own sink.
    b.wait(lambda d: f"offset -- {64 << 20}" in host_log_text()[log_before:], "the last chunk's request lines")
    resumed = host_log_text()[log_before:]
    assert "offset -- 8388608" in resumed and "offset -- 0\n" not in resumed, \
        "the second upload went on from the part file's size"
    assert host_file_digest(os.path.join(iso_dir, "big.iso")) == hashlib.sha256(big_data).hexdigest()
    assert in_host_namespace("test", "-e", part).returncode != 0, "the part file is gone"
    b.shot("vms-isos")
    step("the chunked upload went on from the status query, completed and is listed with its size")

    b.click("#isos button[aria-label='Delete form.iso']")
    b.wait(ec.alert_is_present(), "the delete confirmation").dismiss()
    assert in_host_namespace("test", "-e", os.path.join(iso_dir, "form.iso")).returncode == 0, "kept when declined"
    b.click("#isos button[aria-label='Delete form.iso']")
    b.wait(ec.alert_is_present(), "the delete confirmation").accept()
    b.wait_for_text((By.ID, "iso-message"), "“form.iso” was deleted.")
    assert "form.iso" not in b.element("#isos").text
    assert in_host_namespace("test", "-e", os.path.join(iso_dir, "form.iso")).returncode != 0
    step("a medium is deleted once the confirmation is accepted")


def create_listed_vm(b, shot):
    """A VM made on the page, listed as stopped with its disk image."""
    image_dir = os.environ["IMAGE_DIR"]
    # A refusal is shown in the host's words.
    b.fill("#vm-name", "bad name")
    b.click("#vm-create")
    b.wait_for_text((By.ID, "vm-message"), "Name may contain only letters")
    b.fill("#vm-name", "browser-vm")
    b.fill("#vm-disk", "2")
    b.click("#vm-create")
    b.wait_for_text((By.ID, "vm-message"), "“browser-vm” was created.")
    b.wait_for_text((By.CSS_SELECTOR, "#vms li[data-vm-id]"), "browser-vm")
    row = [r for r in b.driver.find_elements(By.CSS_SELECTOR, "#vms li") if "browser-vm" in r.text][0]
    assert row.find_element(By.CSS_SELECTOR, ".vm-state").text == "stopped", row.text
    image = os.path.join(image_dir, "browser-vm.qcow2")
    assert os.path.exists(image), "the disk image is made"
    b.shot(shot)
    step("a VM is created from the form and listed as stopped, with its disk image")
    b.click("#vms button[aria-label='Delete browser-vm']")
    b.wait(ec.alert_is_present(), "the delete confirmation").accept()
    return image


def vm_list(b):
    b.open("/vms", "Virtual machines")
    b.wait_for_text((By.CSS_SELECTOR, "#vms .vm-name"), "test")  # the test driver's own domain
    create_listed_vm(b, "vms-list")
    # libvirt's test driver refuses the undefinition's flags: its words show.
    b.wait_for_text((By.ID, "vm-message"), "unsupported flags")
    step("a deletion that libvirt refuses is shown in its words")


def virsh(*args):
    return subprocess.run(["virsh", "-c", os.environ["LV_URI"]] + list(args), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)


def vm_list_libvirtd(b):
    b.open("/vms", "Virtual machines")
    b.wait(lambda d: not d.find_element(By.ID, "vms-empty").get_attribute("hidden"), "the empty list")
    image = create_listed_vm(b, "vms-libvirtd-list")
    b.wait_for_text((By.ID, "vm-message"), "“browser-vm” was deleted.")
    b.wait(lambda d: "browser-vm" not in d.find_element(By.ID, "vms").text, "the VM gone from the list")
    assert virsh("dominfo", "browser-vm").returncode != 0, "the domain is undefined"
    assert not os.path.exists(image), "the disk image is deleted"
    b.shot("vms-libvirtd-deleted")
    step("a VM deleted on the page is gone from libvirt, with its disk image")


def shells(b):
    for route, heading, name in (("/password", "Change the login", "password"), ("/config", "Configuration", "config"),
                                 ("/apps", "Applications", "apps"), ("/vms", "Virtual machines", "vms")):
        b.open(route, heading)
        b.shot(name)
    step("password page and the feature shells render")


def pair_with_refclient(b):
    """The reference client asks to pair and waits for the PIN; the PIN page
    hands it over and reports the new client."""
    directory = os.path.join(SCRATCH, "refclient")
    host_log = os.path.join(SCRATCH, "host.log")
    waiting = host_said(host_log).count("waits for a PIN")
    child = subprocess.Popen(["/usr/bin/python3", os.environ["REFCLIENT"], "--port", os.environ["GAMESTREAM_PORT"],
                              "--dir", directory, "pair", "--pin", "5678"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
    try:
        b.open("/pin", "Pair a client")
        b.fill("#device-name", "Reference client")
        # The PIN goes in once the host says the client waits for one, however
        # long the client takes to make its key and ask.
        deadline = time.monotonic() + 120
        while host_said(host_log).count("waits for a PIN") <= waiting:
            assert child.poll() is None, f"reference client: {child.communicate()[0]}"
            assert time.monotonic() < deadline, "the reference client never waited for a PIN"
            time.sleep(0.05)
        b.fill("#pin", "5678")
        b.click("#pin-form button[type=submit]")
        b.element("#result:not([hidden])")
        b.wait(lambda d: d.find_element(By.CSS_SELECTOR, "#pin-form button").is_enabled(), "the form again")
        reply = b.driver.find_element(By.ID, "result").text
        assert "Pairing succeeded: “Reference client” is now paired" in reply, f"PIN page reply: {reply}"
        out, _ = child.communicate(timeout=120)
        assert child.returncode == 0, f"reference client: {out}"
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    b.open("/clients", "Paired clients")
    b.wait_for_text((By.CSS_SELECTOR, "#clients"), "Reference client")
    step("PIN typed in the browser paired the reference client, listed on the clients page")


COVER_PNG = b"\x89PNG\r\n\x1a\n" + bytes.fromhex(
    "0000000d49484452000000010000000108060000001f15c4890000000d49444154789c6360f8cfc0f01f0005000201"
    "e2b0c5c60000000049454e44ae426082")


def gamestream_applist():
    """The application list as a client sees it: through the GameStream HTTPS
    server with the paired reference client, else the web interface's copy."""
    if os.environ.get("REFCLIENT"):
        out = subprocess.run(["/usr/bin/python3", os.environ["REFCLIENT"], "--port", os.environ["GAMESTREAM_PORT"],
                              "--dir", os.path.join(SCRATCH, "refclient"), "get", "/applist", "--https"],
                             capture_output=True, text=True, timeout=120, check=True)
        return out.stdout
    raise AssertionError("the application list needs the reference client")


def applications(b):
    cover = os.path.join(SCRATCH, "cover.png")
    with open(cover, "wb") as f:
        f.write(COVER_PNG)
    b.open("/apps", "Applications")
    b.click("#add")
    b.fill("#app-name", "Browser Game")
    b.fill("#app-cmd", "sleep 30")
    b.element("#cover-file").send_keys(cover)
    b.element("#cover-preview:not([hidden])")
    b.click("#add-env")
    b.fill("#env li:last-child .env-name", "GAME_MODE")
    b.fill("#env li:last-child .env-value", "<b>fast</b>")
    b.click("#app-form button[type=submit]")
    b.wait_for_text((By.ID, "message"), "“Browser Game” was saved.")
    b.wait_for_text((By.CSS_SELECTOR, "#apps .app-name"), "Browser Game")
    stored = os.path.join(os.environ["HOME"], ".config/vantorel/covers/browser-game.png")
    with open(stored, "rb") as f:
        assert f.read() == COVER_PNG, "the uploaded cover file"
    listed = gamestream_applist()
    assert "<AppTitle>Browser Game</AppTitle>" in listed, f"/applist: {listed}"
    # The list shows the picture itself, fetched from the host, not its path.
    picture = b.element("#apps img[alt='Cover of Browser Game']")
    b.wait(lambda d: d.execute_script("return arguments[0].complete && arguments[0].naturalWidth", picture) == 1,
           "the cover picture loaded")
    assert ".png" not in b.element("#apps").text, "a path shown instead of the picture"
    with open(os.path.join(os.environ["HOME"], ".config/vantorel/apps.json")) as f:
        saved = [a for a in json.load(f)["apps"] if a.get("name") == "Browser Game"]
    assert saved and saved[0].get("env") == {"GAME_MODE": "<b>fast</b>"}, f"apps.json: {saved}"
    b.shot("apps")
    step("application added with a cover and an environment variable; its picture shows; listed by the GameStream server")

    b.click("#apps button[aria-label='Edit Browser Game']")
    assert b.element("#env li .env-name").get_attribute("value") == "GAME_MODE"
    assert b.element("#env li .env-value").get_attribute("value") == "<b>fast</b>"
    b.click("#env button[aria-label='Remove the variable GAME_MODE']")
    b.click("#add-env")
    b.fill("#env li:last-child .env-name", "A=B")
    b.click("#app-form button[type=submit]")
    b.wait_for_text((By.ID, "message"), "cannot be a variable name")
    b.fill("#env li:last-child .env-name", "LEVEL")
    b.fill("#env li:last-child .env-value", "3")
    b.click("#app-form button[type=submit]")
    b.wait_for_text((By.ID, "message"), "“Browser Game” was saved.")
    with open(os.path.join(os.environ["HOME"], ".config/vantorel/apps.json")) as f:
        saved = [a for a in json.load(f)["apps"] if a.get("name") == "Browser Game"]
    assert saved[0].get("env") == {"LEVEL": "3"}, f"apps.json: {saved}"
    step("the environment shows on edit; a variable removed and one added are saved; a bad name is refused")

    b.click("#apps button[aria-label='Delete Browser Game']")
    b.wait(ec.alert_is_present(), "the delete confirmation").accept()
    b.wait_for_text((By.ID, "message"), "“Browser Game” was deleted.")
    assert "Browser Game" not in b.driver.find_element(By.ID, "apps").text
    assert "<AppTitle>Browser Game</AppTitle>" not in gamestream_applist()
    step("application deleted")

    b.click("#add")
    b.fill("#app-name", "Bad Cover")
    b.fill("#cover-url", "https://elsewhere.invalid/c.png")
    b.click("#app-form button[type=submit]")
    b.wait_for_text((By.ID, "message"), "Only images.igdb.com is allowed")
    step("a refused cover URL shows the host's message")


def conf_lines():
    with open(os.path.join(os.environ["HOME"], ".config/vantorel/vantorel.conf")) as f:
        return f.read().splitlines()


def save_config(b, expected_message):
    b.driver.execute_script("document.getElementById('message').textContent = ''")
    b.click("#settings-form button[type=submit]")
    b.wait_for_text((By.ID, "message"), expected_message)


def configuration(b):
    b.open("/config", "Configuration")
    # Every key of the host's key table, grouped, each with its default.
    b.element("#key-min_log_level")
    rows = b.driver.find_elements(By.CSS_SELECTOR, "#groups .key")
    assert len(rows) > 100, f"{len(rows)} keys on the Configuration screen"
    groups = [h.text for h in b.driver.find_elements(By.CSS_SELECTOR, "#groups h2")]
    assert {"Video", "Audio", "Input", "Process"} <= set(groups), f"groups: {groups}"
    assert Select(b.element("#key-min_log_level")).first_selected_option.text == "debug"
    assert not b.element("#key-system_tray").is_selected(), "system_tray = disabled in the file"
    assert b.element("#key-mouse").is_selected(), "mouse defaults to enabled"
    fec = b.element("#key-fec_percentage")
    assert (fec.get_attribute("min"), fec.get_attribute("max")) == ("1", "255")
    assert "Default: 20" in b.element("#key-fec_percentage-hint").text

    b.click("#key-mouse")
    b.fill("#key-fec_percentage", "30")
    changed = [r.get_attribute("data-name") for r in rows if r.get_attribute("data-changed") == "true"]
    assert sorted(changed) == ["fec_percentage", "mouse"], f"marked as changed: {changed}"
    save_config(b, "Saved.")
    lines = conf_lines()
    for line in ("mouse = disabled", "fec_percentage = 30", "min_log_level = debug", "system_tray = disabled"):
        assert line in lines, f"{line!r} not in vantorel.conf: {lines}"
    assert not any(line.startswith("gamepad") for line in lines), f"a default was written: {lines}"
    b.element("#key-fec_percentage")
    assert b.element("#key-fec_percentage").get_attribute("value") == "30"
    b.shot("config")
    step("a switch and a number changed on the Configuration screen are in vantorel.conf")

    before = conf_lines()
    b.fill("#key-fec_percentage", "300")
    save_config(b, "fec_percentage")
    assert conf_lines() == before, "an out-of-bounds number was saved"
    b.click("#groups .key[data-name='fec_percentage'] button")  # back to the default
    b.fill("#new-name", "custom_setting")
    b.fill("#new-value", "kept")
    b.click("#add-setting")
    save_config(b, "Saved.")
    lines = conf_lines()
    assert "custom_setting = kept" in lines and not any(line.startswith("fec_percentage") for line in lines), lines
    b.wait_for_text((By.CSS_SELECTOR, "#settings label"), "custom_setting")
    step("a number out of its bounds is refused; a default is left out; an unknown setting is kept")

    b.fill("#new-name", "a=b")
    b.fill("#new-value", "1")
    b.click("#add-setting")
    save_config(b, "Setting name holds a line break or '='")
    assert "a=b" not in "\n".join(conf_lines())
    step("a refused setting shows the host's message and leaves the file")
    b.click("#settings button[aria-label='Remove custom_setting']")
    save_config(b, "Saved.")
    assert not any(line.startswith("custom_setting") for line in conf_lines())
    step("an unknown setting removed on the screen leaves the file")


def host_log(b):
    b.open("/troubleshooting", "Troubleshooting")
    b.wait_for_text((By.ID, "log"), "Configuration UI available at")
    Select(b.element("#log-level")).select_by_visible_text("Error")
    b.wait(lambda d: "Configuration UI available at" not in d.find_element(By.ID, "log").text,
           "the info lines filtered out")
    Select(b.element("#log-level")).select_by_visible_text("Debug")
    b.wait_for_text((By.ID, "log"), "Configuration UI available at")
    step("the host's log shows, filtered by level")


def vm_host(b):
    b.open("/vms", "Virtual machines")
    b.wait_for_text((By.ID, "readiness-summary"), "This host is")
    assert len(b.driver.find_elements(By.CSS_SELECTOR, "#readiness-checks li")) == 11
    b.wait_for_text((By.ID, "diagnostics"), "Host mode: bare_metal_ready")
    step("the readiness report and the diagnostics show")
    found = re.search(r"  VM id=(\d+) name=test\b", host_log_text())
    assert found, "the test driver's domain has no VM id in the host's log"
    b.driver.get(BASE + "/vms#snapshots-" + found.group(1))
    b.wait(ec.visibility_of_element_located((By.ID, "snapshots-empty")), "a VM without snapshots")
    b.fill("#snapshot-name", "with space")
    b.click("#snapshot-create")
    b.wait_for_text((By.ID, "snapshot-message"), "so that it can be restored and deleted later")
    name = "Bob's&update(1)"
    b.fill("#snapshot-name", name)
    b.fill("#snapshot-description", "<b>markup</b>")
    b.click("#snapshot-create")
    b.wait_for_text((By.ID, "snapshot-message"), "Snapshot “%s” was taken." % name)
    b.wait_for_text((By.CSS_SELECTOR, "#snapshots .snapshot-name"), name)
    b.shot("vms-host")
    step("a snapshot is taken and listed by its name; a name the path cannot carry is refused first")
    b.click("#snapshots button[aria-label=\"Restore snapshot %s\"]" % name)
    b.wait(ec.alert_is_present(), "the restore confirmation").accept()
    b.wait_for_text((By.ID, "snapshot-message"), "The VM was restored to “%s”." % name)
    step("the VM is restored to it")
    b.click("#snapshots button[aria-label=\"Delete snapshot %s\"]" % name)
    b.wait(ec.alert_is_present(), "the delete confirmation").accept()
    b.wait_for_text((By.ID, "snapshot-message"), "“%s” was deleted." % name)
    b.wait(ec.visibility_of_element_located((By.ID, "snapshots-empty")), "the list empty again")
    step("a snapshot is deleted once the confirmation is accepted")


def main():
    b = Browser()
    try:
        first_run(b)
        b.collect_console()
        b.sign_in(*LOGIN)
        checks = [home]
        if os.environ.get("CHECKS") == "mic":
            checks = [microphone]
        elif os.environ.get("CHECKS") == "isos":
            checks = [isos]
        elif os.environ.get("CHECKS") == "vms":
            checks = [vm_list]
        elif os.environ.get("CHECKS") == "vmhost":
            checks = [vm_host]
        elif os.environ.get("CHECKS") == "vms-libvirtd":
            checks = [vm_list_libvirtd]
        elif os.environ.get("CHECKS") != "home":
            checks += [clients, pin, users, troubleshooting, shells]
            if os.environ.get("REFCLIENT"):
                checks += [pair_with_refclient, applications]
            checks += [configuration, host_log]
        for check in checks:
            check(b)
            b.collect_console()
        assert not b.problems, "script errors or dialogs: " + "; ".join(b.problems)
    finally:
        b.close()


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print(f"browser test failed: {e}", file=sys.stderr)
        sys.exit(1)
