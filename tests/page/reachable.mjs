// Runs in the page (Chromium through Playwright, or the program's own window through WebDriver):
// every sidebar item and every Watchdog tab must lie inside the window, uncovered, with its label
// whole and on one line, and choosing a tab must put the indicator under it. Returns the problems
// found, as texts; none when all can be seen and chosen.
export function unreachableItems() {
  const problems = [];
  const within = (r, box) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
  const windowBox = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
  const lines = (el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    return new Set([...range.getClientRects()].filter((q) => q.width > 0).map((q) => Math.round(q.top))).size;
  };
  const check = (el, what) => {
    const r = el.getBoundingClientRect();
    if (!r.width || !within(r, windowBox)) problems.push(`${what}: outside the window`);
    else if (!within(r, el.parentElement.getBoundingClientRect())) problems.push(`${what}: outside its bar`);
    else if (el.scrollWidth > el.clientWidth + 1) problems.push(`${what}: label cut off`);
    else {
      const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
      if (!hit || !el.contains(hit)) problems.push(`${what}: covered`);
    }
    const label = el.querySelector('span');
    if (label && lines(label) !== 1) problems.push(`${what}: label on ${lines(label)} lines`);
    return r;
  };
  const before = { view: store.currentView, tab: store.currentTab };
  selectView('watchdog');
  for (const nav of document.querySelectorAll('#sidebar .nav-item')) check(nav, `view ${nav.dataset.view}`);
  const indicator = document.getElementById('tab-indicator');
  const transition = indicator.style.transition;
  indicator.style.transition = 'none';
  for (const tab of document.querySelectorAll('#watch-tabs .tab')) {
    const what = `tab ${tab.dataset.tab}`;
    check(tab, what);
    tab.click();
    // The chosen panel may change the content's height, its scroll bar, and so where the bar sits.
    const r = tab.getBoundingClientRect();
    const i = indicator.getBoundingClientRect();
    if (!tab.classList.contains('active')) problems.push(`${what}: not chosen`);
    else if (Math.abs(i.left - r.left) > 1 || Math.abs(i.right - r.right) > 1 || Math.abs(i.bottom - r.bottom) > 1) {
      problems.push(`${what}: indicator at ${Math.round(i.left)}..${Math.round(i.right)}, ${Math.round(i.bottom)}, tab at ${Math.round(r.left)}..${Math.round(r.right)}, ${Math.round(r.bottom)}`);
    }
  }
  indicator.style.transition = transition;
  selectTab(before.tab);
  selectView(before.view);
  return problems;
}
