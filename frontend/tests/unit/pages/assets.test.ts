import { describe, expect, it } from 'vitest'
import {
  groupForType, keepSelected, placeBody, placementBadges, preparePlacement, reuseText, selectedAssets, sizePasses, sizeRule, thumbUrl,
  uploadFields, uploadSpec,
} from '@/pages/apps/panels/assets'
import type { AssetSpec, LibraryAsset } from '@/api/media'

const portrait = (allow_rotated: boolean): AssetSpec => ({ group: 'IPHONE_6_7', asset_type: 'screenshot', dimensions: [{ width: 1290, height: 2796 }], allow_rotated })

describe('upload form', () => {
  it.each([
    ['preview', 'IPHONE_6_5', 'IPHONE_DUO_PROFILE'],
    ['header', 'IPHONE_6_5', 'HEADER_ARTWORK'],
    ['search', '', 'SEARCH_RESULT_ARTWORK'],
    ['screenshot', 'IPHONE_DUO_PROFILE', 'IPHONE_DUO_PROFILE'],
    ['screenshot', 'WATCH_ULTRA', 'WATCH_ULTRA'],
  ])('type %s from group %s gives %s', (type, group, want) => {
    expect(groupForType(type, group)).toBe(want)
  })

  it.each([
    [1290, 2796, false, true],
    [2796, 1290, false, false],
    [2796, 1290, true, true],
    [1290, 2795, true, false],
  ])('%i×%i with rotation %s passes: %s', (w, h, rot, want) => {
    expect(sizePasses(portrait(rot), w, h)).toBe(want)
  })

  it('the spec is the group and type match, else the first of the group, else none', () => {
    const specs: AssetSpec[] = [
      { group: 'G', asset_type: 'preview' },
      { group: 'G', asset_type: 'screenshot' },
      { group: 'H', asset_type: 'header' },
    ]
    expect(uploadSpec(specs, 'G', 'screenshot')).toBe(specs[1])
    expect(uploadSpec(specs, 'G', 'search')).toBe(specs[0])
    expect(uploadSpec(specs, 'G', '')).toBe(specs[0])
    expect(uploadSpec(specs, 'X', 'screenshot')).toBeNull()
  })

  it('sends dimensions only when detected, the locale defaulting to en-US and AUTO as an empty group', () => {
    expect(uploadFields({ asset_type: 'preview', group: '', locale: ' ', width: 0, height: 0, dims: '' })).toEqual({
      asset_type: 'preview', group: '', locale: 'en-US',
    })
    expect(uploadFields({ asset_type: 'screenshot', group: 'IPHONE_6_7', locale: 'de-DE', width: 1290, height: 2796, dims: '1290x2796' })).toEqual({
      asset_type: 'screenshot', group: 'IPHONE_6_7', locale: 'de-DE', dimensions: '1290x2796',
    })
  })

  it.each([
    [-5, 0],
    ['12.6', 13],
    ['abc', 0],
    [Infinity, 0],
    [120000, 120000],
    ['', 0],
  ])('size %j is sent as %i', (v, want) => {
    expect(sizeRule(v)).toBe(want)
  })
})

describe('placement', () => {
  const versions = [{ id: 'v1', version_string: '1.0' }, { id: 'v2' }]
  const pages = [{ id: 'p1', name: 'Spring' }]
  const header: LibraryAsset = { id: 'h', asset_type: 'header', group: 'HEADER_ARTWORK' }
  const shot: LibraryAsset = { id: 's', asset_type: 'screenshot', group: 'IPHONE_6_7', locale: 'fr-FR' }

  it('a header first makes a custom-page placement for both assets', () => {
    const f = preparePlacement([header, shot], versions, pages)!
    expect(f).toMatchObject({ target_type: 'custom_page', slot_type: 'header', group: 'HEADER_ARTWORK', custom_page_id: 'p1', version_id: 'v1', locale: 'en-US' })
    expect(placeBody(f)).toEqual({ asset_ids: ['h', 's'], locale: 'en-US', slot_type: 'header', group: 'HEADER_ARTWORK', custom_page_id: 'p1' })
  })

  it.each([
    [{ id: 'a', asset_type: 'search' }, 'custom_page', 'search', 'SEARCH_RESULT_ARTWORK'],
    [{ id: 'a', group: 'SEARCH_RESULT_ARTWORK' }, 'custom_page', 'search', 'SEARCH_RESULT_ARTWORK'],
    [{ id: 'a', kind: 'PREVIEW' }, 'version', 'preview', 'IPHONE_DUO_PROFILE'],
    [{ id: 'a', asset_type: 'screenshot', group: 'IPHONE_6_5' }, 'version', 'screenshot', 'IPHONE_6_5'],
  ])('%j goes to %s slot %s group %s', (asset, target, slot, group) => {
    expect(preparePlacement([asset], versions, pages)).toMatchObject({ target_type: target, slot_type: slot, group })
  })

  it('a version placement sends the version and the form group; a page screenshot the form group', () => {
    const f = preparePlacement([shot], versions, [])!
    expect(placeBody(f)).toEqual({ asset_ids: ['s'], locale: 'fr-FR', slot_type: 'screenshot', group: 'IPHONE_6_7', version_id: 'v1' })
    expect(placeBody({ ...f, target_type: 'custom_page', custom_page_id: 'p1' })).toEqual({
      asset_ids: ['s'], locale: 'fr-FR', slot_type: 'screenshot', group: 'IPHONE_6_7', custom_page_id: 'p1',
    })
    expect(preparePlacement([], versions, pages)).toBeNull()
    expect(preparePlacement([shot], [], [])).toMatchObject({ version_id: '', custom_page_id: '' })
  })
})

describe('rows', () => {
  it.each([
    [{ id: 'a', url: '/api/account/apps/x/assets/a/file' }, '/api/account/apps/x/assets/a/file'],
    [{ id: 'a', url: '/api/account/apps/x/assets/a/file', asset_type: 'preview' }, ''],
    [{ id: 'a', url: '/api/account/apps/x/assets/a/file', kind: 'PREVIEW' }, ''],
    [{ id: 'a', url: 'https://cdn.example.com/a.png' }, ''],
  ])('thumbnail of %j', (a, want) => {
    expect(thumbUrl(a)).toBe(want)
  })

  it.each([
    [0, false, ''],
    [0, true, ' reused'],
    [3, false, ' reused ×3'],
  ])('reuse count %i, reused this visit %s', (count, now, want) => {
    expect(reuseText({ id: 'a', reuse_count: count }, now)).toBe(want)
  })

  it('shows three placements and counts the rest', () => {
    const placements = [
      { id: '1', target_type: 'custom_page', slot_type: 'header', locale: 'en-US' },
      { id: '2', target_type: 'version', group: 'IPHONE_6_7', locale: 'de-DE' },
      { id: '3', target_type: 'version', group: 'IPHONE_6_5', locale: 'en-US' },
      { id: '4', target_type: 'version', group: 'IPHONE_6_5', locale: 'ja' },
      { id: '5', target_type: 'version', group: 'IPHONE_6_5', locale: 'ko' },
    ]
    expect(placementBadges({ id: 'a', placements })).toEqual({ labels: ['CPP:header · en-US', 'IPHONE_6_7 · de-DE', 'IPHONE_6_5 · en-US'], more: 2 })
  })

  it('keeps selected ids only while they are in the library, and places in library order', () => {
    const lib = [{ id: 'a' }, { id: 'b' }, { id: 'c' }]
    expect(keepSelected(['c', 'gone', 'a'], lib)).toEqual(['c', 'a'])
    expect(selectedAssets(['c', 'a'], lib).map((x) => x.id)).toEqual(['a', 'c'])
  })
})
