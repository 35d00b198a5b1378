import { describe, expect, it } from 'vitest'
import {
  dropOrder, isVideoItem, itemLimits, keepSelection, moveItem, noSlots, previewRefusal, previewTypeOptions, previewUploadFields,
  screenshotRefusal, screenshotTypeOptions, screenshotUploadType, slotKeys, toggleValue, PREVIEW_MAX_BYTES,
} from '@/pages/versions/media/mediaRules'

const four = ['a', 'b', 'c', 'd'].map((id) => ({ id }))
const ids = (list: { id: string }[] | null) => (list ? list.map((i) => i.id) : null)

describe('drag reorder', () => {
  it.each([
    ['the first onto the third', 'a', 'c', ['b', 'c', 'a', 'd']],
    ['the fourth onto the second', 'd', 'b', ['a', 'd', 'b', 'c']],
    ['the second onto the first', 'b', 'a', ['b', 'a', 'c', 'd']],
    ['the first onto the last', 'a', 'd', ['b', 'c', 'd', 'a']],
    ['onto itself', 'c', 'c', null],
    ['nothing dragged', '', 'c', null],
    ['an id not in the set', 'x', 'c', null],
  ])('%s', (_, dragged, target, want) => {
    expect(ids(moveItem(four, dragged, target))).toEqual(want)
  })

  it('leaves the list it was given as it was, so a failure can put it back', () => {
    const before = four.slice()
    moveItem(four, 'a', 'c')
    expect(four).toEqual(before)
  })

  it('a drop from another set does nothing', () => {
    expect(dropOrder({ setId: 's2', dragged: 'a', hovered: 'c' }, 's1', four, 'c')).toBeNull()
    expect(ids(dropOrder({ setId: 's1', dragged: 'a', hovered: 'c' }, 's1', four, 'c'))).toEqual(['b', 'c', 'a', 'd'])
  })
})

describe('uploads', () => {
  it('AUTO sends "auto"; a chosen type its key', () => {
    expect(screenshotUploadType('AUTO')).toBe('auto')
    expect(screenshotUploadType('IPHONE_6_7')).toBe('IPHONE_6_7')
  })

  it.each([
    ['', {}],
    ['   ', {}],
    [' 00:00:05:00 ', { preview_frame_time_code: '00:00:05:00' }],
  ])('time code %j', (code, extra) => {
    expect(previewUploadFields('IPAD_PRO_3GEN_129', code)).toEqual({ display_type: 'IPAD_PRO_3GEN_129', ...extra })
  })

  it('a preview without a display type goes as IPHONE_6_7', () => {
    expect(previewUploadFields('', '')).toEqual({ display_type: 'IPHONE_6_7' })
  })

  it.each([
    [{ name: 'shot.png', type: 'image/png' }, ''],
    [{ name: 'SHOT.JPEG', type: '' }, ''],
    [{ name: 'noext', type: 'image/jpeg' }, ''],
    [{ name: 'shot.gif', type: 'image/gif' }, 'type'],
    [{ name: 'shot.webp', type: '' }, 'type'],
    [{ name: 'clip.mp4', type: 'video/mp4' }, 'type'],
  ])('screenshot %j', (file, want) => {
    expect(screenshotRefusal(file)).toBe(want)
  })

  it.each([
    [{ name: 'clip.mp4', size: 10 }, ''],
    [{ name: 'clip.MOV', size: PREVIEW_MAX_BYTES }, ''],
    [{ name: 'clip.m4v', size: PREVIEW_MAX_BYTES + 1 }, 'size'],
    [{ name: 'clip.webm', size: 10 }, 'type'],
    [{ name: 'poster.png', size: 10 }, 'type'],
  ])('preview %j', (file, want) => {
    expect(previewRefusal(file)).toBe(want)
  })
})

describe('choices', () => {
  const types = [
    { key: 'IPHONE_6_7', title: 'iPhone 6.7"', width: 1290, height: 2796 },
    { key: 'WATCH_ULTRA', title: 'Apple Watch Ultra', width: 410, height: 502 },
  ]
  it('WATCH_ULTRA is offered for screenshots but not for previews', () => {
    expect(screenshotTypeOptions(types, 'Auto').map((o) => o.value)).toEqual(['AUTO', 'IPHONE_6_7', 'WATCH_ULTRA'])
    expect(previewTypeOptions(types)).toEqual([{ label: 'iPhone 6.7" (1290×2796)', value: 'IPHONE_6_7' }])
  })

  it.each([
    ['/api/account/previews/p1/file', 'x.png', true],
    ['/files/clip.mp4?v=2', '', true],
    ['/files/poster.jpg', 'clip.mp4', false],
    ['/files/blob', 'clip.MOV', true],
    ['/files/blob', 'poster.png', false],
    ['', 'clip.mp4', false],
  ])('%s (%s) plays as video: %s', (url, file_name, want) => {
    expect(isVideoItem({ url, file_name })).toBe(want)
  })

  it('keeps the selection while it exists, else takes the first', () => {
    expect(keepSelection('b', ['a', 'b'])).toBe('b')
    expect(keepSelection('gone', ['a', 'b'])).toBe('a')
    expect(keepSelection('', [])).toBe('')
  })

  it('a checked box adds its value once; unchecking removes it', () => {
    expect(toggleValue(['a'], 'a', true)).toEqual(['a'])
    expect(toggleValue(['a', 'b'], 'a', false)).toEqual(['b'])
  })
})

describe('rendering keys', () => {
  const keysOf = (prev: ReturnType<typeof noSlots>, list: string[]) => {
    const next = slotKeys(prev, list)
    return { next, keys: list.map((id) => next.slots.get(id)) }
  }

  it('a reorder keeps each item its key, so its element moves with it', () => {
    const first = keysOf(noSlots(), ['a', 'b', 'c'])
    const moved = keysOf(first.next, ['c', 'a', 'b'])
    expect(moved.keys).toEqual([first.keys[2], first.keys[0], first.keys[1]])
  })

  it("another localization's items take the keys of the ones before, in order", () => {
    const first = keysOf(noSlots(), ['a', 'b', 'c'])
    const other = keysOf(first.next, ['x', 'y', 'z', 'w'])
    expect(other.keys.slice(0, 3)).toEqual(first.keys)
    expect(new Set(other.keys).size).toBe(4)
    // And back: the elements are the same ones again.
    expect(keysOf(other.next, ['a', 'b', 'c']).keys).toEqual(first.keys)
  })

  it('a deleted item frees its key; a new one never takes a key still in use', () => {
    const first = keysOf(noSlots(), ['a', 'b', 'c'])
    const less = keysOf(first.next, ['a', 'c'])
    expect(less.keys).toEqual([first.keys[0], first.keys[2]])
    const more = keysOf(less.next, ['a', 'c', 'd'])
    expect(more.keys.slice(0, 2)).toEqual(less.keys)
    expect(less.keys).not.toContain(more.keys[2])
  })
})

describe('rendering in chunks', () => {
  it.each([
    ['the first set only', [10, 10, 10], 4, [4, 0, 0]],
    ['across a set boundary', [10, 10, 10], 14, [10, 4, 0]],
    ['empty sets take nothing', [0, 5, 0, 5], 7, [0, 5, 0, 2]],
    ['everything', [3, 2], 100, [3, 2]],
  ])('%s', (_, counts, shown, want) => {
    expect(itemLimits(counts, shown)).toEqual(want)
  })
})
