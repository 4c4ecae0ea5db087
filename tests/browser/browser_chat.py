#!/usr/bin/python3
"""The chat page in a real browser: headless Chromium driven through its
WebDriver. Two pages chat with each other and with a `quelbyctl chat` user:
each line shows its sender ("you" for one's own, "(privately)" for a named
one), the list of who is here follows people coming and going, a click on a
name writes to it privately, a message to nobody says so, a kicked page says
who kicked it and stays out until asked back, a name in use asks for
another name, a restart is told in plain words and the pages come back, a
received <script> text shows as text, and messages that arrive while the
page is hidden raise a count in its title. Screenshots of the pages side by
side are saved into the build folder.

usage: browser_chat.py DAEMON QUELBYCTL OUTDIR

Without the browser, its driver or Selenium the test is skipped (exit 77),
unless QUELBY_REQUIRE_BROWSER=1, which makes that a failure (CI sets it).
"""
import base64
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
# Longest wait for anything the page or the daemon does, in seconds.
WAIT_S = 20
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def skip_or_fail(why):
    if os.environ.get("QUELBY_REQUIRE_BROWSER") == "1":
        print("FAIL: the browser test must run here, but " + why)
        sys.exit(1)
    print("SKIP: " + why + " (install chromium, chromium-driver and python3-selenium)")
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    skip_or_fail("Selenium for python3 is missing")
for path in (CHROMIUM, CHROMEDRIVER):
    if not os.access(path, os.X_OK):
        skip_or_fail(path + " is missing")


# Lowest port handed out, as by the C++ test harness.
PORT_FLOOR = 10000


def free_ports(n):
    """n different ports that nothing holds now, taken below the kernel's
    ephemeral range: a port from that range can be given at any moment to
    the local end of some other test's outgoing connection, and the daemon
    could then not bind it. All are held open until all are chosen, so that
    none is handed out twice."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    span = max(low - PORT_FLOOR, n)
    start = (os.getpid() * 97 + int(time.monotonic() * 1000)) % span
    socks, ports = [], []
    try:
        for i in range(span):
            if len(ports) == n:
                break
            port = PORT_FLOOR + (start + i) % span
            s = socket.socket()
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                s.close()
                continue
            socks.append(s)
            ports.append(port)
        return ports
    finally:
        for s in socks:
            s.close()


def wait_for(what, check, timeout=WAIT_S):
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Daemon:
    # Tries with other ports when one found free was taken meanwhile.
    START_ATTEMPTS = 5

    def __init__(self, binary, workdir):
        self.dir = workdir
        self.password = "secret"
        self.log = os.path.join(workdir, "quelbysrvd.log")
        self.pidfile = os.path.join(workdir, "quelbysrvd.pid")
        for attempt in range(self.START_ATTEMPTS):
            self.userport, self.serverport, self.webport = free_ports(3)
            if os.path.exists(self.log):
                os.remove(self.log)
            with open(os.path.join(workdir, "quelbysrv.conf"), "w") as f:
                f.write("# browser test\n"
                        f"userport {self.userport}\nserverport {self.serverport}\n"
                        f"webport {self.webport}\nservername browserhub\n"
                        f"serverpassword {self.password}\nlogfile {self.log}\n"
                        f"pidfile {self.pidfile}\n")
            # The daemon detaches once its ports are bound; its parent ends
            # with 1 when one of them was taken meanwhile.
            started = subprocess.run([binary], cwd=workdir, timeout=WAIT_S,
                                     stderr=subprocess.PIPE, text=True)
            if started.returncode != 0:
                if "Error binding" in started.stderr:
                    continue
                raise AssertionError("the daemon did not start: " + started.stderr)
            ready = f"Listening for web browsers: 0.0.0.0:{self.webport}"
            try:
                wait_for("the web port's line",
                         lambda: ready in self.log_text() or "ERROR: Error binding" in self.log_text())
            except AssertionError:
                print(self.log_text())
                raise
            if ready in self.log_text():
                self.pid = int(open(self.pidfile).read())
                return
            wait_for("the end of a daemon that could not bind", lambda: not os.path.exists(self.pidfile))
        raise AssertionError("no free ports for the daemon:\n" + self.log_text())

    def log_text(self):
        try:
            return open(self.log, errors="replace").read()
        except FileNotFoundError:
            return ""

    def stop(self):
        os.kill(self.pid, signal.SIGTERM)
        wait_for("the daemon's end", lambda: not os.path.exists(self.pidfile))


class Ctl:
    """`quelbyctl chat NAME` with pipes; its output is read without blocking."""

    def __init__(self, binary, args, env=None):
        self.proc = subprocess.Popen([binary] + args, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.out = b""

    def say(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def output(self):
        try:
            chunk = self.proc.stdout.read()
            if chunk:
                self.out += chunk
        except BlockingIOError:
            pass
        return self.out.decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=WAIT_S)


def browser(profile):
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for a in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update",
              "--disable-sync", "--user-data-dir=" + profile, "--window-size=480,720"):
        opts.add_argument(a)
    # The sandbox needs a user other than root.
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=opts)


class Page:
    def __init__(self, driver, url, name):
        self.d = driver
        self.name = name
        driver.get(url)
        form = driver.find_element(By.ID, "name-form")
        assert form.is_displayed(), "the page asks for a name first"
        self.give_name(name)
        self.wait_status("connected as " + name)
        assert driver.execute_script("return localStorage.getItem('quelby-chat-name')") == name

    def give_name(self, name):
        box = self.d.find_element(By.ID, "name-input")
        box.clear()
        box.send_keys(name)
        self.d.find_element(By.ID, "name-form").submit()

    def status(self):
        return self.d.find_element(By.ID, "status").text

    def wait_status(self, text):
        WebDriverWait(self.d, WAIT_S).until(lambda d: self.status() == text,
                                            f"{self.name}: status '{text}', not '{self.status()}'")

    def say(self, line):
        box = self.d.find_element(By.ID, "text")
        box.send_keys(line)
        self.d.find_element(By.ID, "send").click()
        WebDriverWait(self.d, WAIT_S).until(lambda d: box.get_attribute("value") == "")

    def lines(self, kind="message"):
        """(sender, text) of each line of the kind; sender "" for none."""
        out = []
        for li in self.d.find_elements(By.CSS_SELECTOR, "#messages li." + kind.replace(" ", ".")):
            senders = li.find_elements(By.CLASS_NAME, "sender")
            out.append((senders[0].text if senders else "", li.find_element(By.CLASS_NAME, "text").text))
        return out

    def texts(self, kind="message"):
        return [t for _, t in self.lines(kind)]

    def wait_text(self, text, kind="message"):
        WebDriverWait(self.d, WAIT_S).until(lambda d: text in self.texts(kind),
                                            f"{self.name}: '{text}' among {self.texts(kind)}")

    def wait_line(self, sender, text, kind="message"):
        WebDriverWait(self.d, WAIT_S).until(
            lambda d: (sender, text) in self.lines(kind),
            f"{self.name}: {sender}: '{text}' among {self.lines(kind)}")

    def roster(self):
        return sorted(b.text for b in self.d.find_elements(By.CSS_SELECTOR, "#people button"))

    def wait_roster(self, names):
        WebDriverWait(self.d, WAIT_S).until(lambda d: self.roster() == sorted(names),
                                            f"{self.name}: roster {names}, not {self.roster()}")

    def no_internal_words(self):
        shown = self.status() + "\n" + "\n".join(self.texts("note"))
        for word in ("need2restart", "need2exit", "(kicked)", "(name in use)"):
            assert word not in shown, f"{self.name} shows '{word}': {shown}"


def kick_pid(d):
    """The process number in the name the last KICK's tool logged in under."""
    import re
    found = re.findall(r"Server information discovered: quelbyctl-(\d+)", d.log_text())
    assert found, "the kick's login line"
    return found[-1]


def screenshot(drivers, work, outdir, file_name):
    """The pages of drivers side by side, into the build folder."""
    shots = [base64.b64encode(drv.get_screenshot_as_png()).decode() for drv in drivers]
    side = ("<html><body style='margin:0;display:flex;gap:8px;background:#999;"
            "overflow:hidden'>" +
            "".join(f"<img style='width:calc({100 // len(shots)}% - 4px)' "
                    f"src='data:image/png;base64,{s}'>" for s in shots) + "</body></html>")
    page_file = os.path.join(work, "side.html")
    with open(page_file, "w") as f:
        f.write(side)
    viewer = browser(os.path.join(work, "profile-viewer"))
    try:
        viewer.set_window_size(500 * len(shots), 760)
        viewer.get("file://" + page_file)
        target = os.path.join(outdir, file_name)
        viewer.save_screenshot(target)
        print("screenshot: " + target)
    finally:
        viewer.quit()


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    daemon_bin, ctl_bin, outdir = sys.argv[1:]
    work = tempfile.mkdtemp(prefix="quelbybrowser.")
    d = None
    drivers = []
    carol = None
    try:
        d = Daemon(daemon_bin, work)
        url = f"http://127.0.0.1:{d.webport}/"
        carol = Ctl(ctl_bin, ["chat", "carol", "--port", str(d.userport)])
        wait_for("carol's name", lambda: "INFO: User information discovered: carol" in d.log_text())

        for name in ("alice", "bob"):
            profile = os.path.join(work, "profile-" + name)
            os.mkdir(profile)
            drivers.append(browser(profile))
        alice = Page(drivers[0], url, "alice")
        bob = Page(drivers[1], url, "bob")

        # Everybody sees everybody, and the terminal user sees the pages come.
        for page in (alice, bob):
            page.wait_roster(["alice", "bob", "carol"])
        wait_for("the pages in carol's chat",
                 lambda: "* alice joined" in carol.output() and "* bob joined" in carol.output())

        # The two pages, named both ways: each line says who wrote it.
        alice.say("@bob hello bob")
        bob.wait_line("alice (privately)", "hello bob")
        alice.wait_line("to bob (privately)", "hello bob", "sent")
        bob.say("@alice hello alice")
        alice.wait_line("bob (privately)", "hello alice")
        # A click on a name in the list writes to it privately.
        alice.d.find_element(By.XPATH, "//ul[@id='people']//button[text()='carol']").click()
        assert alice.d.find_element(By.ID, "text").get_attribute("value") == "@carol "
        alice.say("hello carol")
        wait_for("carol's line", lambda: "alice (privately): hello carol" in carol.output())
        carol.say("@alice hello from carol")
        alice.wait_line("carol (privately)", "hello from carol")
        # A broadcast reaches both pages and its sender, marked as its own.
        carol.say("hello everybody")
        alice.wait_line("carol", "hello everybody")
        bob.wait_line("carol", "hello everybody")
        wait_for("carol's own copy", lambda: "you: hello everybody" in carol.output())
        alice.say("hi all")
        alice.wait_line("you", "hi all")
        bob.wait_line("alice", "hi all")
        wait_for("alice's line at carol", lambda: "alice: hi all" in carol.output())
        # A message to nobody says so.
        alice.say("@zed anyone there?")
        alice.wait_text("Nobody called zed is here: your message was not delivered", "note down")
        # Markup in a received text is shown as text and never runs.
        markup = "<script>window.pwned=1</script><b>bold</b> & <img src=x onerror=window.pwned=2>"
        bob.say(markup)
        alice.wait_text(markup)
        bob.wait_text(markup)
        for page in (alice, bob):
            assert page.d.execute_script("return window.pwned === undefined"), "markup ran"
            assert not page.d.find_elements(By.CSS_SELECTOR, "#messages b, #messages img, "
                                            "#messages script"), "markup became elements"
        # Each message shows its time.
        times = alice.d.find_elements(By.CSS_SELECTOR, "#messages li.message time")
        assert times and all(len(t.text) >= 5 and ":" in t.text for t in times), "times shown"

        # While hidden, the title counts the messages that arrive.
        alice.d.execute_script(
            "Object.defineProperty(document, 'hidden', {configurable: true, get: () => true});"
            "document.dispatchEvent(new Event('visibilitychange'));")
        carol.say("one")
        carol.say("two")
        WebDriverWait(alice.d, WAIT_S).until(lambda d: d.title == "(2) Chat", "title count")
        alice.d.execute_script(
            "Object.defineProperty(document, 'hidden', {configurable: true, get: () => false});"
            "document.dispatchEvent(new Event('visibilitychange'));")
        WebDriverWait(alice.d, WAIT_S).until(lambda d: d.title == "Chat", "title reset")
        screenshot(drivers, work, outdir, "web_chat_two_pages.png")

        # A kicked page says who kicked it and stays out until asked back.
        env = dict(os.environ, QUELBY_PASSWORD=d.password)
        kick = subprocess.run([ctl_bin, "kick", "bob", "--port", str(d.serverport)], env=env,
                              capture_output=True, timeout=WAIT_S)
        assert kick.returncode == 0, kick.stdout + kick.stderr
        # The tool logs in under its name and its process number.
        admin = f"quelbyctl-{kick_pid(d)}"
        bob.wait_status("removed by " + admin)
        bob.wait_text(f'You were removed by {admin}. Use "reconnect" to come back.', "note down")
        alice.wait_roster(["alice", "carol"])
        alice.wait_text("bob left", "note")
        time.sleep(3)
        assert d.log_text().count("INFO: User information discovered: bob") == 1, \
            "the kicked page came back by itself"
        assert bob.status() == "removed by " + admin
        bob.no_internal_words()
        screenshot(drivers, work, outdir, "web_chat_kicked.png")
        bob.d.find_element(By.ID, "reconnect").click()
        bob.wait_status("connected as bob")
        alice.wait_roster(["alice", "bob", "carol"])
        carol.say("welcome back")
        bob.wait_line("carol", "welcome back")

        # A name in use asks for another name, instead of trying it again.
        bob.d.find_element(By.ID, "rename").click()
        bob.give_name("alice")
        bob.wait_status("name in use")
        problem = bob.d.find_element(By.ID, "name-problem")
        WebDriverWait(bob.d, WAIT_S).until(lambda d: problem.is_displayed(), "the name problem")
        assert problem.text == "The name alice is in use here. Choose another name.", problem.text
        assert bob.d.find_element(By.ID, "name-form").is_displayed()
        time.sleep(3)
        assert d.log_text().count("INFO: Name alice in use, closing") == 1, \
            "the page tried the name again"
        bob.no_internal_words()
        screenshot(drivers, work, outdir, "web_chat_name_in_use.png")
        bob.give_name("bobby")
        bob.wait_status("connected as bobby")
        alice.wait_roster(["alice", "bobby", "carol"])

        # A restart: the pages say so in plain words, and come back.
        os.kill(d.pid, signal.SIGHUP)
        for page in (alice, bob):
            WebDriverWait(page.d, WAIT_S).until(
                lambda _: any(t.startswith("Disconnected: the server is restarting; reconnecting")
                              for t in page.texts("note down")), f"{page.name}: the restart")
            page.no_internal_words()
        alice.wait_status("connected as alice")
        bob.wait_status("connected as bobby")
        wait_for("carol back", lambda: carol.output().count("* connected to") == 2)
        for page in (alice, bob):
            page.wait_roster(["alice", "bobby", "carol"])
        print("PASS")
        return 0
    finally:
        for drv in drivers:
            drv.quit()
        if carol:
            carol.stop()
        if d:
            d.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
