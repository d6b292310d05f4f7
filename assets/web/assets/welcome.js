import { post, show, busy } from './api.js';

const form = document.getElementById('welcome-form');
const message = document.getElementById('message');
const value = (id) => document.getElementById(id).value;

async function save(event) {
  event.preventDefault();
  const username = value('username').trim();
  const password = value('password');
  if (!username || !password) return show(message, 'Choose a name and a password.', 'error');
  if (password !== value('confirm')) return show(message, 'The two passwords differ.', 'error');
  const submit = form.querySelector('button[type=submit]');
  try {
    await busy(submit, () =>
      post('/api/password', { newUsername: username, newPassword: password, confirmNewPassword: value('confirm') }));
    form.hidden = true;
    show(message, 'Login saved. Sign in with the name and password you just chose.', 'ok');
    document.getElementById('next').hidden = false;
    document.getElementById('sign-in').focus();
  } catch (e) {
    show(message, e.message, 'error');
  }
}

form.addEventListener('submit', save);
