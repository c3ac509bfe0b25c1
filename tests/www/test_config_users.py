"""Users through the pages: a read-only user added who signs in and finds nothing to change, a
password set and used, and the warning before the last user with full rights goes."""

import unittest

from config_steps import choose, confirm, editing_controls, fill, message, press
from www_fixture import Browser, Program, wait_for

SETUP_PAGES = ["root/setup.html", "root/config-views.html", "root/config-users.html",
               "root/config-settings.html", "root/config-files.html"]


class UsersThroughPages(unittest.TestCase):
    def setUp(self):
        self.program = Program()
        self.browser = Browser()
        self.addCleanup(self.program.stop)
        self.addCleanup(self.browser.quit)

    def page(self, name):
        self.browser.open(self.program.base + name)
        wait_for(lambda: self.browser.find("main h1"), 10, "the page")

    def sign_in(self, user, password):
        b = self.browser
        b.open(self.program.base + "login.html")
        wait_for(lambda: b.find("#username"), 10, "the login form").send_keys(user)
        b.find("#password").send_keys(password)
        b.find("#login-button").click()

    def test_read_only_user_and_a_password(self):
        b = self.browser
        p = self.program
        # Something on every page that an administrator could change.
        p.call("cfg_addNewTcpConnection", name="line", ip="127.0.0.1", portTCP=1502, timeout=500)
        p.call("cfg_addNewView", name="Main")

        self.page("root/config-users.html")
        form = b.find("form[aria-label='New user']")
        fill(b, "Name", "viewer", form)
        choose(b, "Rights", "read-only", form)
        fill(b, "Password", "view-pass", form)
        fill(b, "Repeat the password", "view-pass", form)
        press(b, "Add user", form)
        message(b, "viewer added.")
        admin = b.find("tr[data-user='Admin']")
        fill(b, "Password", "admin-pass", admin)
        fill(b, "Repeat the password", "admin-pass", admin)
        press(b, "Set password of Admin", admin)
        message(b, "Password of Admin set.")
        b.screenshot("config-users")
        self.assertEqual([("Admin", "255"), ("viewer", "1")],
                         [(u["username"], u["permissions"]) for u in p.call("cfg_getUsersCfg")])

        self.page("root/config-settings.html")
        b.find("input[name='sessionEnabled']").click()
        press(b, "Save settings")
        confirm(b)
        wait_for(lambda: "login.html" in b.driver.current_url, 10, "the login page")
        b.check_console(self)

        self.sign_in("viewer", "view-pass")
        wait_for(lambda: "root/home.html" in b.driver.current_url, 10, "the overview")
        for name in SETUP_PAGES:
            self.page(name)
            b.wait_text("#session-rights", "read-only")
            self.assertEqual([], editing_controls(b), f"controls a read-only user could use on {name}")
        b.screenshot("config-read-only")
        b.check_console(self)

        b.find("#sign-out").click()
        self.sign_in("Admin", "")
        wait_for(lambda: b.text("#login-message").strip(), 10, "the refusal of the old password")
        self.assertIn("login.html", b.driver.current_url)
        self.sign_in("Admin", "admin-pass")
        wait_for(lambda: "root/home.html" in b.driver.current_url, 10, "the overview")
        self.page("root/config-users.html")
        b.wait_text("#session-rights", "full rights")
        b.check_console(self)

    def test_last_administrator_is_not_removed_without_a_warning(self):
        b = self.browser
        self.page("root/config-users.html")
        admin = b.find("tr[data-user='Admin']")
        choose(b, "Rights", "read-only", admin)
        press(b, "Save Admin", admin)
        warning = wait_for(lambda: b.find("dialog[open]"), 10, "the warning")
        self.assertIn("no user has full rights", warning.text)
        press(b, "Cancel", warning)
        self.assertEqual("255", self.program.call("cfg_getUsersCfg")[0]["permissions"])

        press(b, "Remove Admin")
        confirm(b)
        warning = wait_for(lambda: b.find("dialog[open]"), 10, "the warning")
        self.assertIn("no user has full rights", warning.text)
        confirm(b)
        message(b, "Admin removed.")
        self.assertEqual([], self.program.call("cfg_getUsersCfg"))
        b.check_console(self)


if __name__ == "__main__":
    unittest.main()
