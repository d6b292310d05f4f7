import { post, show, busy } from './api.js';

const form = document.getElementById('password-form');
const message = document.getElementById('message');
const value = (id) => document.getElementById(id).value;

async function change(event) {
  event.preventDefault();
  if (!value('new-password')) return show(message, 'Choose a new password.', 'error');
  if (value('new-password') !== value('confirm-password')) return show(message, 'The two new passwords differ.', 'error');
  const body = {
    currentUsername: value('current-username'),
    currentPassword: value('current-password'),
    newUsername: value('new-username'),
    newPassword: value('new-password'),
    confirmNewPassword: value('confirm-password'),
  };
  try {
    await busy(form.querySelector('button[type=submit]'), () => post('/api/password', body));
    form.reset();
    show(message, 'Login changed. Your browser will ask for the new login on the next page you open.', 'ok');
  } catch (e) {
    show(message, e.message, 'error');
  }
}

form.addEventListener('submit', change);
