// The small pieces the long video's tabs draw with.

// A video player of a local media address; clips play muted.
export function player(src, muted) {
  const v = document.createElement('video');
  v.muted = !!muted;
  v.controls = true;
  v.preload = 'metadata';
  v.className = 'w-full rounded-lg bg-black';
  v.src = src;
  return v;
}

// A choice or other control under its caption.
export function labelled(caption, control) {
  const wrap = document.createElement('label');
  wrap.className = 'block text-sm';
  const cap = document.createElement('span');
  cap.className = 'mb-1 block text-slate-600 dark:text-slate-300';
  cap.textContent = caption;
  wrap.append(cap, control);
  return wrap;
}
