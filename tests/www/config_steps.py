"""What a technician does on the setup pages, in the words the pages show: fill the field named so,
press the button that says so, answer the confirmation. Every step waits for its control."""

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from www_fixture import wait_for


def _literal(text):
    return "'" + text + "'" if "'" not in text else 'concat("' + text.replace('"', '", \'"\', "') + '")'


def control(browser, label, root=None):
    """The input, select or textarea that a visible label or an aria-label names."""
    base = root or browser.driver
    path = (f".//label[span[normalize-space()={_literal(label)}]]/*[self::input or self::select or self::textarea]"
            f" | .//*[self::input or self::select or self::textarea][@aria-label={_literal(label)}]")
    return wait_for(lambda: next((c for c in base.find_elements(By.XPATH, path) if c.is_displayed()), None),
                    10, f"the control {label!r}")


def fill(browser, label, value, root=None):
    c = control(browser, label, root)
    c.clear()
    c.send_keys(str(value))
    return c


def choose(browser, label, option, root=None):
    Select(control(browser, label, root)).select_by_visible_text(option)


def button(browser, text, root=None):
    base = root or browser.driver
    path = f".//button[normalize-space()={_literal(text)}]"
    return wait_for(lambda: next((b for b in base.find_elements(By.XPATH, path) if b.is_displayed() and b.is_enabled()), None),
                    20, f"the button {text!r}")


def press(browser, text, root=None):
    b = button(browser, text, root)
    browser.js("arguments[0].scrollIntoView({block: 'center'})", b)
    b.click()


def confirm(browser):
    """Answers the page's confirmation dialog with its affirmative button."""
    ok = wait_for(lambda: browser.find("dialog[open] button[value='ok']"), 10, "the confirmation")
    ok.click()


def message(browser, contains, timeout=20):
    """Waits for a message (a form's notice or the page's) holding the text; returns its whole text."""
    def found():
        for m in browser.find_all(".message"):
            if contains in m.text:
                return m.text
        return None
    return wait_for(found, timeout, f"a message holding {contains!r}")


def section(browser, css):
    return wait_for(lambda: browser.find(css), 10, css)


def editing_controls(browser):
    """What a user could change on the page: enabled fields and the buttons that act."""
    return browser.js("""
      const acts = /^(Add|Save|Remove|Set|Start|Stop|Load|Clear|Convert|Send|Install|Check|Search|Test|Insert)/;
      const main = document.querySelector('main');
      const fields = [...main.querySelectorAll('input, select, textarea')].filter((c) => !c.disabled && c.offsetParent);
      const buttons = [...main.querySelectorAll('button, a.button')].filter((b) => acts.test(b.textContent.trim()));
      return [...fields.map((c) => c.name || c.getAttribute('aria-label')), ...buttons.map((b) => b.textContent.trim())];
    """)
