// The header of every page: the brand and, except on the welcome page, the
// main navigation with the current page marked. Pages hold only an empty
// <header class="top"> and their own content.
const PAGES = [
  ['/', 'index', 'Home'],
  ['/pin', 'pin', 'PIN'],
  ['/clients', 'clients', 'Clients'],
  ['/users', 'users', 'Users'],
  ['/apps', 'apps', 'Applications'],
  ['/config', 'config', 'Configuration'],
  ['/vms', 'vms', 'Virtual machines'],
  ['/troubleshooting', 'troubleshooting', 'Troubleshooting'],
  ['/password', 'password', 'Login'],
];

const page = document.body.dataset.page;
const header = document.querySelector('header.top');

const brand = document.createElement('a');
brand.className = 'brand';
brand.href = '/';
const logo = document.createElement('img');
logo.src = '/images/zvqlogo.svg';
logo.alt = '';
logo.width = 32;
logo.height = 32;
const name = document.createElement('span');
name.textContent = 'Vantorel';
brand.append(logo, name);
header.replaceChildren(brand);

if (page !== 'welcome') {
  const nav = document.createElement('nav');
  nav.className = 'nav';
  nav.setAttribute('aria-label', 'Main');
  for (const [href, key, label] of PAGES) {
    const link = document.createElement('a');
    link.href = href;
    link.dataset.page = key;
    link.textContent = label;
    if (key === page) link.setAttribute('aria-current', 'page');
    nav.append(link);
  }
  header.append(nav);
}
