import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref, type Ref } from 'vue'
import { mount } from '@vue/test-utils'
import { useWindowedRows } from '@/composables/useWindowedRows'

type Row = { id: string }
const list = (n: number, from = 0): Row[] => Array.from({ length: n }, (_, i) => ({ id: `r${from + i}` }))
const ids = (n: number, from = 0) => list(n, from).map((r) => r.id)

// A table body driven by the composable, as the list pages use it.
function host(rows: Ref<Row[]>) {
  return mount(
    defineComponent(() => {
      const { body, visible, rowKey } = useWindowedRows(rows, { chunk: 8 })
      return () => h('table', [h('tbody', { ref: body }, visible.value.map((r, i) => h('tr', { key: rowKey(r, i), 'data-row': '', 'data-id': r.id })))])
    }),
    { attachTo: document.body },
  )
}
// The host over a list, after its first render.
async function hosted(initial: Row[]) {
  const rows = ref<Row[]>(initial)
  const w = host(rows)
  await nextTick()
  return { rows, w }
}
const shown = (w: ReturnType<typeof host>) => w.findAll('tr[data-row]').map((r) => r.attributes('data-id'))
// One frame, then the task after it.
async function frame() {
  await vi.advanceTimersByTimeAsync(20)
  await nextTick()
}

beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] }))
afterEach(() => {
  vi.useRealTimers()
  document.body.innerHTML = ''
})

describe('useWindowedRows', () => {
  it('mounts a new list a batch per frame, in order, until all of it is there', async () => {
    const rows = ref<Row[]>([])
    const w = host(rows)
    rows.value = list(30)
    await nextTick()
    expect(shown(w)).toEqual(ids(8))
    await frame()
    expect(shown(w)).toHaveLength(16)
    await frame()
    await frame()
    expect(shown(w)).toEqual(ids(30))
    w.unmount()
  })

  it('renders a small change at once: a list that shrinks, or grows by less than a batch', async () => {
    const { rows, w } = await hosted(list(5))
    expect(shown(w)).toHaveLength(5)
    rows.value = list(12)
    await nextTick()
    expect(shown(w)).toHaveLength(12)
    rows.value = list(3, 100)
    await nextTick()
    expect(shown(w)).toEqual(['r100', 'r101', 'r102'])
    w.unmount()
  })

  it('a list replaced while it grows keeps what is mounted and goes on batch by batch', async () => {
    const { rows, w } = await hosted(list(40))
    expect(shown(w)).toHaveLength(8)
    rows.value = list(50, 500)
    await nextTick()
    expect(shown(w)).toEqual(ids(8, 500))
    for (let i = 0; i < 8; i++) await frame()
    expect(shown(w)).toEqual(ids(50, 500))
    w.unmount()
  })

  it('stops growing when unmounted', async () => {
    const { w } = await hosted(list(40))
    w.unmount()
    await frame()
    expect(vi.getTimerCount()).toBe(0)
  })
})
