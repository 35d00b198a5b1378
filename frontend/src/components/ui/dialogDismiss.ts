// Closing a modal dialog by a click outside it: browsers that know the
// dialog's "closedby" attribute do it themselves; elsewhere a pointer that
// goes down and comes up outside the dialog's rectangle counts.
export const nativeLightDismiss =
  typeof HTMLDialogElement !== 'undefined' && 'closedBy' in HTMLDialogElement.prototype

function outside(el: HTMLElement, ev: PointerEvent): boolean {
  const r = el.getBoundingClientRect()
  return ev.clientX < r.left || ev.clientX > r.right || ev.clientY < r.top || ev.clientY > r.bottom
}

export function outsideClickTracker(getEl: () => HTMLElement | null | undefined, onOutside: () => void) {
  let downOutside = false
  return {
    onPointerdown(ev: PointerEvent) {
      const el = getEl()
      downOutside = !!el && ev.target === el && outside(el, ev)
    },
    onPointerup(ev: PointerEvent) {
      const el = getEl()
      if (downOutside && el && ev.target === el && outside(el, ev)) onOutside()
      downOutside = false
    },
  }
}
