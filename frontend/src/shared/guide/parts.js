// The guide's element makers: every text goes in as textContent.
export function make(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

export function makeButton(text, kind, action) {
  const b = make('button', kind === 'primary' ? 'design-button-primary' : 'design-button-secondary', text);
  b.type = 'button';
  b.addEventListener('click', action);
  return b;
}
