// Placement of the floating panels of UiDropdown and UiSelect: fixed
// position, kept 8 px inside the window, flipped above the trigger when the
// room below is short and the room above is larger.
export interface Rect {
  left: number
  right: number
  top: number
  bottom: number
  width: number
  height: number
}

export interface Placement {
  left: number
  top: number
  width: number
  maxHeight?: number
  up: boolean
}

const EDGE = 8
const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(hi, v))

function keepInside(left: number, width: number, winW: number): number {
  return Math.max(EDGE, Math.min(left, winW - EDGE - width))
}

export function placeDropdown(
  t: Rect,
  panel: { width?: number; height?: number },
  win: { width: number; height: number },
  align: 'left' | 'right' = 'right',
): Placement {
  const maxW = Math.min(320, win.width - 2 * EDGE)
  const width = clamp(panel.width ?? 176, Math.min(176, maxW), maxW)
  const left = keepInside(align === 'left' ? t.left : t.right - width, width, win.width)
  const height = panel.height ?? 160
  const below = win.height - t.bottom - EDGE
  const above = t.top - EDGE
  const up = below < height && above > below
  return { left, width, up, top: up ? t.top - 6 - height : t.bottom + 6 }
}

export function placeSelect(
  t: Rect,
  panel: { width?: number; height?: number },
  win: { width: number; height: number },
): Placement {
  const maxW = Math.min(Math.max(t.width, 320), win.width - 2 * EDGE)
  const width = clamp(panel.width ?? t.width, Math.min(t.width, maxW), maxW)
  const left = keepInside(t.left, width, win.width)
  const height = Math.min(panel.height ?? 180, 280)
  const below = win.height - t.bottom - EDGE
  const above = t.top - EDGE
  const up = below < height && above > below
  const maxHeight = clamp(up ? above - 4 : below - 4, 140, 280)
  const shown = Math.min(height, maxHeight)
  return { left, width, up, maxHeight, top: up ? t.top - 4 - shown : t.bottom + 4 }
}

// The element a panel is placed in: the nearest open dialog, so it shows
// above modal dialogs, else the page body.
export function panelHost(trigger: Element | null | undefined): HTMLElement {
  const dialog = trigger?.closest('dialog')
  return (dialog as HTMLElement) || document.body
}
