import { afterEach, describe, expect, it } from 'vitest'
import { defineComponent, h, nextTick, shallowRef } from 'vue'
import MediaSets from '@/pages/versions/media/MediaSets.vue'
import { FIRST_FRAME_ITEMS, type MediaSetView } from '@/pages/versions/media/mediaRules'
import { mountPage } from './mountPage'

const TYPES = ['IPHONE_6_7', 'IPHONE_6_5', 'IPAD_PRO_129', 'WATCH_ULTRA']
const setsOf = (loc: string, perSet = 10): MediaSetView[] =>
  TYPES.map((t, s) => ({
    id: `${loc}_set${s}`,
    display_type: t,
    items: Array.from({ length: perSet }, (_, i) => ({ id: `${loc}_${s}_${i}`, file_name: `${loc}-${i}.png`, url: `/shots/${loc}/${s}/${i}.png`, width: 1290, height: 2796 })),
  }))

const items = () => Array.from(document.querySelectorAll<HTMLElement>('[data-testid=shot-item]'))
const frame = () => new Promise<void>((r) => requestAnimationFrame(() => setTimeout(r, 0)))
async function allShown(n: number) {
  for (let i = 0; i < 50 && items().length < n; i++) await frame()
  await nextTick()
}

function mountSets(first: MediaSetView[]) {
  const sets = shallowRef(first)
  const w = mountPage(defineComponent({ render: () => h(MediaSets, { kind: 'shot', sets: sets.value, types: [] }) }))
  return { w, sets }
}

describe('media sets rendering', () => {
  afterEach(() => (document.body.innerHTML = ''))

  it('renders a screenful first, every heading at once, and the other items in the frames after', async () => {
    const { w } = mountSets(setsOf('en'))
    // Microtasks only: no frame can have gone by, however loaded the machine.
    await nextTick()
    expect(document.querySelectorAll('[data-testid=shot-set]')).toHaveLength(TYPES.length)
    expect(items()).toHaveLength(FIRST_FRAME_ITEMS)
    await allShown(40)
    // In order: the first set whole, then the next.
    expect(items().map((e) => e.dataset.id)).toEqual(setsOf('en').flatMap((s) => s.items.map((i) => i.id)))
    w.unmount()
  })

  it("another localization's sets fill the elements already there, with its own items", async () => {
    const { w, sets } = mountSets(setsOf('en'))
    await allShown(40)
    const before = items()
    sets.value = setsOf('de')
    await nextTick()
    const after = items()
    expect(after.map((e) => e.dataset.id)).toEqual(setsOf('de').flatMap((s) => s.items.map((i) => i.id)))
    expect(after.every((el, i) => el === before[i])).toBe(true)
    expect(after[0]!.querySelector('img')!.getAttribute('src')).toBe('/shots/de/0/0.png')
    expect(after[0]!.textContent).toContain('de-0.png')
    w.unmount()
  })

  it('a new order moves the elements with their items; a smaller set drops the ones gone', async () => {
    const { w, sets } = mountSets(setsOf('en', 3))
    await allShown(12)
    const el = (id: string) => document.querySelector<HTMLElement>(`[data-testid=shot-item][data-id="${id}"]`)
    const a = el('en_0_0'), c = el('en_0_2')
    const next = setsOf('en', 3)
    next[0]!.items = [next[0]!.items[2]!, next[0]!.items[0]!]
    sets.value = next
    await nextTick()
    const first = Array.from(document.querySelectorAll<HTMLElement>('[data-testid=shot-set]'))[0]!
    const shown = Array.from(first.querySelectorAll<HTMLElement>('[data-testid=shot-item]'))
    expect(shown.map((e) => e.dataset.id)).toEqual(['en_0_2', 'en_0_0'])
    expect(shown[0]).toBe(c)
    expect(shown[1]).toBe(a)
    expect(shown.map((e) => e.textContent?.match(/#\d+/)?.[0])).toEqual(['#1', '#2'])
    w.unmount()
  })
})
