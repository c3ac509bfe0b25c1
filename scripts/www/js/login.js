// The login page: the program answers {"success":true} and opens the session, or {"success":false}.
import * as api from './api.js';

const form = document.getElementById('login-form');
const message = document.getElementById('login-message');
const button = document.getElementById('login-button');

function say(text) {
  const box = document.createElement('div');
  box.className = 'message message-error';
  box.setAttribute('role', 'alert');
  const strong = document.createElement('strong');
  strong.textContent = 'Error:';
  box.append(strong, ' ', text);
  message.replaceChildren(box);
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const username = form.username.value;
  if (!username) {
    say('Enter a user name.');
    form.username.focus();
    return;
  }
  button.disabled = true;
  message.replaceChildren();
  try {
    if (await api.login(username, form.password.value)) {
      location.href = api.pageUrl('root/home.html');
      return;
    }
    say('The user name or the password is wrong.');
    form.password.select();
  } catch (e) {
    say(e.message);
  } finally {
    button.disabled = false;
  }
});
