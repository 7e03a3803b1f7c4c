// Runs in the page (Chromium through Playwright, or the program's own window through WebDriver):
// for each element the selector finds, whether the first and the last letter of its text can be
// seen inside its box, whether the text is cut, and the box's direction, whose end edge takes the
// ellipsis (so it must be the text's own for the start to stay in view).
export function textEnds(selector) {
  return Array.from(document.querySelectorAll(selector)).map((el) => {
    const node = el.firstChild;
    const box = el.getBoundingClientRect();
    const seen = (i) => {
      const r = document.createRange();
      r.setStart(node, i);
      r.setEnd(node, i + 1);
      const rect = r.getBoundingClientRect();
      // A letter the ellipsis replaced has no width (WebKit) or lies outside the box (Chromium).
      return rect.width > 0 && rect.right > box.left + 0.5 && rect.left < box.right - 0.5;
    };
    return {
      first: seen(0),
      last: seen(node.length - 1),
      clipped: el.scrollWidth > el.clientWidth,
      direction: getComputedStyle(el).direction,
    };
  });
}
