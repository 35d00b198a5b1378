// Shared life of a floating panel: placed in the nearest dialog or the
// body, measured invisibly, then placed; re-placed once per frame while the
// window resizes or anything else scrolls; closed on a pointer down outside
// and on Escape.
import { nextTick, onBeforeUnmount, ref, watch, type Ref } from 'vue'
import { panelHost, type Placement, type Rect } from './floating'

export function useFloatingPanel(
  trigger: Ref<HTMLElement | null>,
  panel: Ref<HTMLElement | null>,
  place: (t: Rect, size: { width?: number; height?: number }, win: { width: number; height: number }) => Placement,
  onEscape: () => void,
  // Runs once the panel is placed and visible: only then can it take focus.
  onShown?: () => void,
) {
  const open = ref(false)
  const host = ref<HTMLElement>(document.body)
  const style = ref<Record<string, string>>({ position: 'fixed', left: '0px', top: '0px', visibility: 'hidden' })
  let frame = 0

  function reposition() {
    const t = trigger.value
    if (!t) return
    const r = t.getBoundingClientRect()
    const p = panel.value
    const size = p ? { width: p.offsetWidth || undefined, height: p.scrollHeight || undefined } : {}
    const win = { width: window.innerWidth, height: window.innerHeight }
    const at = place(r, size, win)
    style.value = {
      position: 'fixed',
      left: `${Math.round(at.left)}px`,
      top: `${Math.round(at.top)}px`,
      minWidth: `${Math.round(at.width)}px`,
      maxWidth: `${Math.round(at.width)}px`,
      ...(at.maxHeight ? { maxHeight: `${Math.round(at.maxHeight)}px` } : {}),
      visibility: 'visible',
      zIndex: '1000',
    }
  }

  function schedule() {
    if (frame) return
    frame = requestAnimationFrame(() => {
      frame = 0
      reposition()
    })
  }

  function onScroll(ev: Event) {
    if (panel.value && ev.target instanceof Node && panel.value.contains(ev.target)) return
    schedule()
  }

  function onPointerDown(ev: PointerEvent) {
    const n = ev.target as Node
    if (trigger.value?.contains(n) || panel.value?.contains(n)) return
    open.value = false
  }

  function onKey(ev: KeyboardEvent) {
    if (ev.key === 'Escape') {
      ev.stopPropagation()
      ev.preventDefault()
      open.value = false
      onEscape()
    }
  }

  watch(open, async (v) => {
    if (v) {
      host.value = panelHost(trigger.value)
      style.value = { position: 'fixed', left: '0px', top: '0px', visibility: 'hidden', zIndex: '1000' }
      window.addEventListener('resize', schedule)
      window.addEventListener('scroll', onScroll, true)
      document.addEventListener('pointerdown', onPointerDown, true)
      document.addEventListener('keydown', onKey, true)
      await nextTick()
      reposition()
      await nextTick()
      if (open.value) onShown?.()
    } else {
      detach()
    }
  })

  function detach() {
    window.removeEventListener('resize', schedule)
    window.removeEventListener('scroll', onScroll, true)
    document.removeEventListener('pointerdown', onPointerDown, true)
    document.removeEventListener('keydown', onKey, true)
    if (frame) cancelAnimationFrame(frame)
    frame = 0
  }

  onBeforeUnmount(detach)
  return { open, host, style, reposition: () => nextTick(reposition) }
}
