// Long tables render only the rows near the viewport, so that a team with
// thousands of devices or certificates still scrolls and filters within a
// frame. Short lists render whole (the browser's find-in-page then sees
// every row); past the threshold two spacer rows stand in for the rest.
import { computed, onBeforeUnmount, onMounted, ref, watch, type Ref } from 'vue'
import { afterNextFrame } from '@/lib/frames'

export interface WindowOptions {
  threshold?: number
  rowHeight?: number
  overscan?: number
  // Rows mounted in one task; more come in the tasks after the next frames.
  chunk?: number
}

export interface RowWindow {
  start: number
  end: number
}

// The rows to render for a body whose top edge is `top` px from the top of
// a viewport `height` px high, with rows of about `rowHeight` px.
export function windowRange(count: number, top: number, height: number, rowHeight: number, overscan: number): RowWindow {
  if (count <= 0) return { start: 0, end: 0 }
  const h = rowHeight > 0 ? rowHeight : 48
  const first = Math.floor(Math.max(0, -top) / h)
  const last = Math.ceil(Math.max(0, height - top) / h)
  const start = Math.min(count, Math.max(0, first - overscan))
  const end = Math.min(count, Math.max(start, last + overscan))
  return { start, end }
}

export function useWindowedRows<T extends { id?: unknown }>(rows: Ref<readonly T[]>, options: WindowOptions = {}) {
  // No more rows than the first window: past it a whole list costs more
  // than a frame (a filter that leaves 111 of 2,000 devices took 160 ms).
  const threshold = options.threshold ?? 60
  const overscan = options.overscan ?? 4
  const body = ref<HTMLElement | null>(null)
  const rowHeight = ref(options.rowHeight ?? 56)
  const range = ref<RowWindow>({ start: 0, end: Math.min(rows.value.length, 60) })
  const windowed = computed(() => rows.value.length > threshold)

  // The keys of the rendered rows, one per row of the window (see rowKey
  // below).
  let fresh = 0
  const newKey = () => `w${fresh++}`
  let keys: string[] = Array.from({ length: range.value.end - range.value.start }, newKey)
  function moveTo(next: RowWindow) {
    const prev = range.value
    const length = next.end - next.start
    const out: string[] = new Array(length)
    const from = Math.max(next.start, prev.start)
    const to = Math.min(next.end, prev.end)
    if (to > from && (to - from) * 2 >= length) {
      // Most of the window stays: its records keep their rows, and the
      // records coming in take the rows of those going out.
      const kept = new Set<string>()
      for (let j = from; j < to; j++) kept.add((out[j - next.start] = keys[j - prev.start]))
      const free = keys.filter((k) => !kept.has(k))
      let f = 0
      for (let i = 0; i < length; i++) if (out[i] === undefined) out[i] = f < free.length ? free[f++] : newKey()
    } else {
      // A jump: every row is patched in place with a new record, and none
      // moves in the page (a moved row is styled and laid out afresh).
      for (let i = 0; i < length; i++) out[i] = i < keys.length ? keys[i] : newKey()
    }
    keys = out
    range.value = next
  }

  let frame = 0
  // Where the body's top edge stood at the last measure, from the top of the
  // part of the window the rows can show in, and how high that part is: a
  // new list is windowed from them at once, and measured again in the next
  // frame, so that typing in a filter never forces a layout of its own.
  let viewportTop = 0
  let viewportHeight = window.innerHeight
  // The boxes that scroll the rows (the table's own region, a dialog's
  // body): rows outside them are clipped, so they bound the window too.
  let clipsFor: HTMLElement | null = null
  let clips: HTMLElement[] = []
  function scrollers(el: HTMLElement) {
    if (clipsFor === el) return clips
    clipsFor = el
    clips = []
    for (let p = el.parentElement; p && p !== document.body && p !== document.documentElement; p = p.parentElement) {
      const o = getComputedStyle(p).overflowY
      if (o === 'auto' || o === 'scroll' || o === 'hidden' || o === 'clip') clips.push(p)
    }
    return clips
  }
  function measure() {
    frame = 0
    const el = body.value
    if (!el || !windowed.value) return
    // Learn the real row height from what is rendered (spacers excluded).
    const rendered = el.querySelectorAll(':scope > [data-row]')
    if (rendered.length > 0) {
      const first = rendered[0] as HTMLElement
      const last = rendered[rendered.length - 1] as HTMLElement
      const span = last.offsetTop + last.offsetHeight - first.offsetTop
      if (span > 0) rowHeight.value = span / rendered.length
    }
    let top = 0
    let bottom = window.innerHeight
    for (const c of scrollers(el)) {
      const r = c.getBoundingClientRect()
      top = Math.max(top, r.top)
      bottom = Math.min(bottom, r.bottom)
    }
    const rect = el.getBoundingClientRect()
    viewportTop = rect.top - top
    viewportHeight = Math.max(0, bottom - top)
    const next = windowRange(rows.value.length, viewportTop, viewportHeight, rowHeight.value, overscan)
    if (next.start !== range.value.start || next.end !== range.value.end) moveTo(next)
  }
  function schedule() {
    if (!frame) frame = requestAnimationFrame(measure)
  }

  watch(
    () => rows.value.length,
    () => {
      moveTo(windowRange(rows.value.length, viewportTop, viewportHeight, rowHeight.value, overscan))
      schedule()
    },
  )
  // A list that appears later (inside a dialog) is measured once it is there.
  watch(body, (el) => el && schedule())
  onMounted(() => {
    window.addEventListener('scroll', schedule, { passive: true, capture: true })
    window.addEventListener('resize', schedule, { passive: true })
    schedule()
  })
  onBeforeUnmount(() => {
    window.removeEventListener('scroll', schedule, { capture: true })
    window.removeEventListener('resize', schedule)
    if (frame) cancelAnimationFrame(frame)
    stopGrowing()
  })

  const wanted = computed(() => {
    const all = rows.value
    if (!windowed.value) return all
    return all.slice(range.value.start, range.value.end)
  })

  // A list that arrives, grows or comes back from a filter is mounted a few
  // rows at a time, one batch per frame, so that no task mounts more than a
  // frame's worth of rows. Rows already on the page (a window that moves
  // while scrolling, a list that shrinks) are patched at once.
  const chunk = Math.max(1, options.chunk ?? 8)
  const cap = ref(Number.POSITIVE_INFINITY)
  let cancelGrow: (() => void) | null = null
  function stopGrowing() {
    cancelGrow?.()
    cancelGrow = null
  }
  function grow() {
    cancelGrow = afterNextFrame(() => {
      cancelGrow = null
      const next = cap.value + chunk
      if (next >= wanted.value.length) cap.value = Number.POSITIVE_INFINITY
      else {
        cap.value = next
        grow()
      }
    })
  }
  watch(
    wanted,
    (next, prev) => {
      const mounted = Math.min(prev?.length ?? 0, cap.value)
      if (next.length <= mounted) {
        stopGrowing()
        cap.value = Number.POSITIVE_INFINITY
      } else if (cancelGrow) {
        // Mid-way: the next batch comes in its own task, as planned.
        cap.value = mounted
      } else if (next.length <= mounted + chunk) {
        cap.value = Number.POSITIVE_INFINITY
      } else {
        cap.value = mounted + chunk
        grow()
      }
    },
    { immediate: true },
  )

  const visible = computed(() => (wanted.value.length > cap.value ? wanted.value.slice(0, cap.value) : wanted.value))
  const padTop = computed(() => (windowed.value ? range.value.start * rowHeight.value : 0))
  const padBottom = computed(() => (windowed.value ? (rows.value.length - range.value.end) * rowHeight.value : 0))

  // While windowed, a record that stays in view while the window moves on
  // keeps its row, which is then left as it is (no new style, layout or
  // paint), and the records that come in at one end take the rows of those
  // that leave at the other: rows are patched with new records instead of
  // being unmounted while others are mounted, which is what costs a frame.
  // Whole lists keep the record's own key.
  const rowKey = (row: T & { id?: unknown }, i: number) => (windowed.value ? (keys[i] ?? `x${i}`) : String(row.id))

  return { body, visible, padTop, padBottom, windowed, rowKey }
}
