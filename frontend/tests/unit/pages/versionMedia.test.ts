import { describe, expect, it } from 'vitest'
import {
  dropOrder, isVideoItem, keepSelection, moveItem, previewRefusal, previewTypeOptions, previewUploadFields, screenshotRefusal,
  screenshotTypeOptions, screenshotUploadType, toggleValue, PREVIEW_MAX_BYTES,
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
