// Marks the current page in the navigation.
const page = document.body.dataset.page;
for (const link of document.querySelectorAll('.nav a')) {
  if (link.dataset.page === page) link.setAttribute('aria-current', 'page');
}
