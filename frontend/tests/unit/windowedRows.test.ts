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

  // A long list inside a scrolling region 280 px high whose top stands 300 px
  // down the window, rows 40 px high. The region's scroll position is played
  // by the place of the body's top edge, which the test sets.
  function scrolled(n: number) {
    const rows = ref<Row[]>(list(n))
    let bodyTop = 300
    const w = mount(
      defineComponent(() => {
        const { body, visible, rowKey } = useWindowedRows(rows, { chunk: 1000, rowHeight: 40, overscan: 2 })
        return () =>
          h('div', { class: 'region', style: 'overflow-y: auto' }, [
            h('table', [h('tbody', { ref: body }, visible.value.map((r, i) => h('tr', { key: rowKey(r, i), 'data-row': '', 'data-id': r.id })))]),
          ])
      }),
      { attachTo: document.body },
    )
    const box = (top: number, height: number) => ({ top, bottom: top + height, height, left: 0, right: 800, width: 800, x: 0, y: top, toJSON: () => ({}) }) as DOMRect
    vi.spyOn(w.find('.region').element, 'getBoundingClientRect').mockImplementation(() => box(300, 280))
    vi.spyOn(w.find('tbody').element, 'getBoundingClientRect').mockImplementation(() => box(bodyTop, n * 40))
    const scrollTo = async (px: number) => {
      bodyTop = 300 - px
      window.dispatchEvent(new Event('scroll'))
      await frame()
    }
    const elements = () => w.findAll('tr[data-row]').map((r) => r.element)
    return { w, scrollTo, elements }
  }

  it('renders the rows the scrolling region shows, not those the rest of the window would', async () => {
    const { w, scrollTo } = scrolled(500)
    await scrollTo(0)
    // 280 px of a region shows 7 rows; 2 more each side at most.
    expect(shown(w)).toEqual(ids(9))
    await scrollTo(4000)
    expect(shown(w)).toEqual(ids(11, 98))
    w.unmount()
  })

  it('leaves the rows of records still in view alone when the window moves on a little, and patches in place when it jumps', async () => {
    const { w, scrollTo, elements } = scrolled(500)
    await scrollTo(4000)
    const before = new Map(elements().map((el) => [el.getAttribute('data-id'), el]))
    // Three rows on: the eight records in both windows keep their own rows.
    await scrollTo(4120)
    const after = elements()
    expect(shown(w)).toEqual(ids(11, 101))
    for (const el of after) {
      const id = el.getAttribute('data-id')!
      if (before.has(id)) expect(el).toBe(before.get(id))
    }
    expect(after.filter((el) => before.get(el.getAttribute('data-id')!) === el)).toHaveLength(8)
    // Far on: the same rows, in the same order, show the new records.
    await scrollTo(12000)
    expect(shown(w)).toEqual(ids(11, 298))
    const jumped = elements()
    expect(jumped).toHaveLength(after.length)
    jumped.forEach((el, i) => expect(el).toBe(after[i]))
    w.unmount()
  })
})
