// Where notifications show. Inside the shell they sit in the top bar's free
// stretch, between the page title and the bar's controls: a notification
// there covers no control of the page, the tab strip or the bar. Elsewhere
// (the sign-in page, the engine-down view) they take the bottom right
// corner, which those pages leave empty.
import { shallowRef } from 'vue'

export interface ToastLane {
  left: number
  top: number
  width: number
}

export const toastLane = shallowRef<ToastLane | null>(null)

// A stretch narrower than this cannot hold a sentence on one or two lines.
export const MIN_LANE_WIDTH = 240
const MAX_LANE_WIDTH = 520

export function setToastLane(lane: ToastLane | null): void {
  const next = lane && lane.width >= MIN_LANE_WIDTH ? { ...lane, width: Math.min(MAX_LANE_WIDTH, Math.floor(lane.width)) } : null
  const cur = toastLane.value
  if (next && cur && next.left === cur.left && next.top === cur.top && next.width === cur.width) return
  if (!next && !cur) return
  toastLane.value = next
}
