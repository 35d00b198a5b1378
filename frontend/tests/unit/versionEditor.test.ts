import { describe, expect, test } from 'vitest'
import {
  allTargets, attachBody, baselineOf, basicsFrom, buildOptions, changedFields, charCount, clipChars, dirtyIds, editorStateVariant, exportFileName,
  filterLocales, localizationSaveBody, mediaCounts, mergeUnsaved, newTranslateForm, selectedAfterRead, toggled, unusedLocales,
} from '@/pages/versions/editor'
import type { Build, Localization } from '@/api/versions'

const loc = (id: string, locale: string, extra: Partial<Localization> = {}): Localization => ({
  id, locale, name: '', subtitle: '', description: '', keywords: '', promotional_text: '', whats_new: '', support_url: '', ...extra,
})

describe('text counters', () => {
  test.each([
    ['', 0],
    ['Harbor', 6],
    ['港口笔记', 4],
    ['日本語のテキスト', 8],
    ['😀 ok', 4], // one emoji is one character, not its two UTF-16 units
    ['한국어', 3],
  ])('%j counts %i', (s, n) => expect(charCount(s)).toBe(n))

  test.each([
    ['abc', 5, 'abc'],
    ['abcdef', 3, 'abc'],
    ['一二三四五六', 4, '一二三四'],
    ['😀😀😀', 2, '😀😀'], // never splits a surrogate pair
    ['x'.repeat(31), 30, 'x'.repeat(30)],
  ])('%j clipped to %i is %j', (s, limit, out) => expect(clipChars(s, limit)).toBe(out))
})

describe('basics', () => {
  test.each([
    [null, { build_number: '', release_type: 'MANUAL', phased_release: '', copyright: '', review_detail: '' }],
    [
      { id: 'v', build_number: '7', release_type: 'AFTER_APPROVAL', phased_release: 'PHASED_RELEASE', copyright: '© Me', review_detail: 'notes' },
      { build_number: '7', release_type: 'AFTER_APPROVAL', phased_release: 'PHASED_RELEASE', copyright: '© Me', review_detail: 'notes' },
    ],
    [{ id: 'v', release_type: '' }, { build_number: '', release_type: 'MANUAL', phased_release: '', copyright: '', review_detail: '' }],
  ])('form from %j', (v, form) => expect(basicsFrom(v)).toEqual(form))
})

describe('build choice', () => {
  const builds: Build[] = [
    { id: 'b1', version: '1.2', build_number: '42', processing_state: 'VALID' },
    { id: 'b2', version: '', build_number: '', processing_state: 'PROCESSING' },
    { id: 'b3', version: '', build_number: '9', processing_state: '' },
    { id: 'b4', version: '2.0', build_number: '', processing_state: '' },
  ]
  const files = [
    { id: 'f1', name: 'App.ipa', kind: 'ipa', size: 2048 },
    { id: 'f2', name: 'App.pkg', kind: 'pkg', size: 10 },
  ]
  const opts = buildOptions(builds, files, 'R', 'L')

  test('labels, groups and what can be chosen', () => {
    expect(opts.map((o) => [o.label, o.value, o.group, !!o.disabled])).toEqual([
      ['1.2 (#42) · VALID', 'remote:b1', 'R', false],
      ['#b2 · PROCESSING', 'remote:b2', 'R', true],
      ['#9', 'remote:b3', 'R', false],
      ['2.0 (#)', 'remote:b4', 'R', false],
      ['App.ipa · 2.0 KB', 'file:f1', 'L', false],
    ])
  })

  test.each([
    ['remote:b1', { build_id: 'b1', build_number: '42' }],
    ['remote:b4', { build_id: 'b4', build_number: '2.0' }],
    ['remote:b2', { build_id: 'b2', build_number: '' }],
    ['remote:gone', { build_id: 'gone', build_number: '' }],
    ['file:f1', { file_id: 'f1' }],
    ['f9', { file_id: 'f9' }],
  ])('attach %s sends %j', (choice, body) => expect(attachBody(choice, builds)).toEqual(body))
})

describe('page state rules', () => {
  const list = [loc('a', 'en-US'), loc('b', 'ja')]
  test.each([
    ['', list, 'a'],
    ['b', list, 'b'],
    ['gone', list, 'a'],
    ['a', [], ''],
  ])('selection %j after a read', (sel, l, out) => expect(selectedAfterRead(sel, l)).toBe(out))

  test('media counts sum every set of every localization', () => {
    const l = [
      loc('a', 'en-US', { screenshot_sets: [{ id: 's1', display_type: 'X', screenshots: [{ id: '1' }, { id: '2' }] }, { id: 's2', display_type: 'Y', screenshots: null }] }),
      loc('b', 'ja', { screenshot_sets: [{ id: 's3', display_type: 'X', screenshots: [{ id: '3' }] }], preview_sets: [{ id: 'p', display_type: 'X', previews: [{ id: 'v' }] }] }),
    ]
    expect(mediaCounts(l)).toEqual({ screenshots: 3, previews: 1 })
    expect(mediaCounts([])).toEqual({ screenshots: 0, previews: 0 })
  })

  test.each([
    ['READY_FOR_SALE', 'success'],
    ['WAITING_FOR_REVIEW', 'warning'],
    ['PENDING_DEVELOPER_RELEASE', 'warning'],
    ['MISSING_METADATA', 'destructive'],
    ['REJECTED', 'secondary'],
    ['', 'secondary'],
  ])('state %s badge %s', (st, v) => expect(editorStateVariant(st)).toBe(v))

  test.each([
    [{ id: 'v1', version_string: '1.2.0' }, 'v1', 'metadata-1.2.0.zip'],
    [{ id: 'v1', version_string: '' }, 'v1', 'metadata-v1.zip'],
    [null, 'v9', 'metadata-v9.zip'],
  ])('export name of %j', (v, id, name) => expect(exportFileName(v, id)).toBe(name))
})

describe('localization save and unsaved edits', () => {
  test('a save sends the record as it stands, every text present', () => {
    const l = { id: 'a', locale: 'ja', name: 'アプリ', subtitle: undefined, screenshot_sets: [] } as unknown as Localization
    expect(localizationSaveBody(l)).toEqual({
      id: 'a', locale: 'ja', name: 'アプリ', subtitle: '', description: '', keywords: '', promotional_text: '', whats_new: '', support_url: '', screenshot_sets: [],
    })
  })

  const read = [loc('a', 'en-US', { name: 'One' }), loc('b', 'ja', { name: 'Ichi' })]
  const base = baselineOf(read)
  test.each([
    [{ name: 'One' }, []],
    [{ name: 'Two' }, ['name']],
    [{ subtitle: '副标题', whats_new: 'x' }, ['subtitle', 'whats_new']],
    [{ name: 'Two', description: '' }, ['name']],
  ])('edits %j change %j', (edit, fields) => {
    expect(changedFields({ ...read[0], ...edit }, base)).toEqual(fields)
  })

  test('a record the baseline does not know is not dirty', () => {
    expect(changedFields(loc('new', 'ko', { name: 'x' }), base)).toEqual([])
  })

  test('dirty ids name the edited records', () => {
    expect([...dirtyIds([{ ...read[0], name: 'Two' }, read[1]], base)]).toEqual(['a'])
  })

  test('a fresh read keeps unsaved edits of other locales and takes the saved one as stored', () => {
    const edited = [{ ...read[0], name: 'Saved' }, { ...read[1], subtitle: 'まだ' }]
    const fresh = [loc('a', 'en-US', { name: 'Saved' }), loc('b', 'ja', { name: 'Ichi (server)' }), loc('c', 'ko')]
    const merged = mergeUnsaved(fresh, edited, base, 'a')
    expect(merged.map((l) => [l.id, l.name, l.subtitle])).toEqual([
      ['a', 'Saved', ''],
      ['b', 'Ichi (server)', 'まだ'], // only the edited field is carried over
      ['c', '', ''],
    ])
    expect([...dirtyIds(merged, baselineOf(fresh))]).toEqual(['b'])
  })

  test('edits of a locale gone from the fresh read are dropped', () => {
    expect(mergeUnsaved([read[0]], [read[0], { ...read[1], name: 'x' }], base).map((l) => l.id)).toEqual(['a'])
  })
})

describe('languages and translation form', () => {
  const list = [loc('a', 'en-US'), loc('b', 'ja')]
  test.each([
    [['en-US', 'ja', 'ko'], ['ko']],
    [['en-US', 'ja'], []],
  ])('unused of %j', (locales, out) => expect(unusedLocales(locales, list)).toEqual(out))

  test.each([
    [list, 'b', 'ja'],
    [list, '', 'en-US'],
    [[], '', ''],
  ])('source from selection', (l, sel, src) => {
    expect(newTranslateForm(l, sel)).toEqual({ source_locale: src, target_locales: [], fields: ['name', 'subtitle', 'description', 'keywords', 'whats_new'], overwrite: false })
  })

  test.each([
    [['a'], 'b', true, ['a', 'b']],
    [['a', 'b'], 'b', true, ['a', 'b']],
    [['a', 'b'], 'a', false, ['b']],
    [['a'], 'z', false, ['a']],
  ])('toggle %j %s %s', (l, v, on, out) => expect(toggled(l, v, on)).toEqual(out))

  test.each([
    ['', ['en-US', 'zh-Hans', 'zh-Hant', 'ja']],
    ['ZH', ['zh-Hans', 'zh-Hant']],
    ['-us', ['en-US']],
    ['xx', []],
  ])('filter %j', (q, out) => expect(filterLocales(['en-US', 'zh-Hans', 'zh-Hant', 'ja'], q)).toEqual(out))

  test('all targets never include the source', () => {
    expect(allTargets(['en-US', 'ja', 'ko'], 'ja')).toEqual(['en-US', 'ko'])
  })
})
