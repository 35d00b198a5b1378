// The modal dialogs open right now, newest last. A modal dialog makes the
// rest of the page inert and draws it under its backdrop, so whatever must
// stay readable and clickable above it (the toasts) moves into the newest.
import { computed, shallowReactive } from 'vue'

const stack = shallowReactive<HTMLElement[]>([])

export function enterTopLayer(el: HTMLElement): void {
  leaveTopLayer(el)
  stack.push(el)
}

export function leaveTopLayer(el: HTMLElement): void {
  const i = stack.indexOf(el)
  if (i >= 0) stack.splice(i, 1)
}

// Where the toasts live: the newest open modal dialog, else the body.
export const toastHost = computed<HTMLElement | string>(() => stack[stack.length - 1] || 'body')

// The first field of a dialog's body, which takes the focus when it opens:
// typing then goes where the user expects and Enter submits the form rather
// than pressing Close.
const FIELD =
  '[autofocus], input:not([type=hidden]):not([disabled]):not([readonly]), textarea:not([disabled]):not([readonly]), select:not([disabled]), button[aria-haspopup=listbox]:not([disabled])'
export function focusFirstField(root: HTMLElement | null | undefined): boolean {
  const el = root?.querySelector<HTMLElement>(FIELD)
  if (!el) return false
  el.focus()
  return document.activeElement === el
}
