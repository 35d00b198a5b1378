import { describe, expect, it } from 'vitest'
import { buildLabel, groupBody, keepSelected, newGroupForm, noteFor, notesBody, testerName, withGroupType } from '@/pages/apps/panels/testflight'
import {
  achievementPatch, changedConfigBody, clampPoints, configBody, localizationToForm, newAchievement, newLeaderboard, newLocalizationForm, normalizeSortOrder, readConfig,
} from '@/pages/apps/panels/gameCenter'
import {
  assetOptionLabel, clampTraffic, clampTreatments, compatibleAssets, experimentBody, experimentForm, pageForm, placedOnPage, placementCounts, slotSpec,
  stateVariant, versionChoices,
} from '@/pages/apps/panels/marketing'
import { averageText, sharePercent, starsText, summaryOf } from '@/pages/apps/panels/reviews'
import { reviewsPath } from '@/api/reviews'

describe('TestFlight rules', () => {
  it('an internal group loses its public link, and going back leaves it off', () => {
    let f = newGroupForm()
    expect(f).toEqual({ name: '', type: 'EXTERNAL', public_link_enabled: true, feedback_enabled: true })
    f = withGroupType(f, 'INTERNAL')
    expect(f.public_link_enabled).toBe(false)
    f = withGroupType(f, 'EXTERNAL')
    expect(f.public_link_enabled).toBe(false)
    // The body never asks an internal group for a public link.
    expect(groupBody({ ...f, type: 'INTERNAL', public_link_enabled: true }).public_link_enabled).toBe(false)
  })

  it.each([
    [{ id: 'b1', version: '1.2', build_number: '45' }, '1.2 (45) · b1'],
    [{ id: 'b2', build_number: '7' }, '#7 · b2'],
    [{ id: 'b3', version: '', build_number: '9' }, '#9 · b3'],
  ])('build %o reads %s', (b, want) => expect(buildLabel(b)).toBe(want))

  it.each([
    [[{ id: 'g1', name: 'a' }, { id: 'g2', name: 'b' }], 'g2', 'g2'],
    [[{ id: 'g1', name: 'a' }, { id: 'g3', name: 'c' }], 'g2', 'g1'],
    [[], 'g2', ''],
    [[{ id: 'g1', name: 'a' }], '', 'g1'],
  ])('groups %o with %s selected keep %s', (groups, sel, want) => expect(keepSelected(groups, sel)).toBe(want))

  it.each([
    [{ notes: { 'en-US': 'Try login', 'ja': 'ログイン' } }, 'en-US', 'Try login'],
    [{ notes: { 'ja': 'ログイン' } }, 'en-US', 'ログイン'],
    [{ notes: {} }, 'en-US', ''],
    [{ notes: null }, 'en-US', ''],
    [null, 'en-US', ''],
  ])('notes %o in %s show %s', (reply, locale, want) => expect(noteFor(reply as any, locale)).toBe(want))

  it('notes go out trimmed, a blank locale as en-US', () => {
    expect(notesBody('  ', ' hi \n')).toEqual({ locale: 'en-US', whats_new: 'hi' })
    expect(notesBody(' ja ', 'x')).toEqual({ locale: 'ja', whats_new: 'x' })
  })

  it.each([['Ann', 'Lee', 'Ann Lee'], ['Ann', '', 'Ann'], ['', '', '—'], [undefined, 'Lee', 'Lee']])('tester %s %s reads %s', (f, l, want) =>
    expect(testerName(f, l)).toBe(want))
})

describe('Game Center rules', () => {
  it.each([
    ['desc', 'HIGH_TO_LOW'], ['asc', 'LOW_TO_HIGH'], ['', 'HIGH_TO_LOW'], [undefined, 'HIGH_TO_LOW'], [null, 'HIGH_TO_LOW'],
    ['low_to_high', 'LOW_TO_HIGH'], ['BEST_SCORE', 'HIGH_TO_LOW'], ['most_recent_score', 'HIGH_TO_LOW'], ['larger_is_better', 'LARGER_IS_BETTER'],
  ])('sort order %s shows %s', (v, want) => expect(normalizeSortOrder(v)).toBe(want))

  it.each([
    [0, 1], ['', 1], ['  ', 1], [250, 100], [7.6, 8], ['7.4', 7], [-3, 1], [NaN, 1], [Infinity, 1], ['abc', 1], [null, 1], [undefined, 1], [100, 100], [1, 1], [0.6, 1],
  ])('points %s become %s', (v, want) => expect(clampPoints(v)).toBe(want))

  it('new rows number their references from the rows before them and carry the unsaved mark', () => {
    expect(newLeaderboard(0, 1700000012345)).toEqual({ id: 'lb_12345', name: 'Top Score', reference: 'top_score_1', sort_order: 'HIGH_TO_LOW', unsaved: true })
    expect(newLeaderboard(1, 1700000012346).reference).toBe('top_score_2')
    expect(newAchievement(2, 1700000099999)).toEqual({ id: 'ach_99999', name: 'First Win', reference: 'first_win_3', points: 10, unsaved: true })
  })

  it('the save body drops the unsaved mark and applies the points rule', () => {
    const form = readConfig({ enabled: true, challenges: false, leaderboards: [{ id: 'L1', name: 'A', reference: 'a', sort_order: 'desc' }], achievements: null })
    expect(form.leaderboards[0].sort_order).toBe('HIGH_TO_LOW')
    form.leaderboards.push(newLeaderboard(1, 5))
    form.achievements.push({ ...newAchievement(0, 5), points: 250 })
    const body = configBody(form)
    expect(body.leaderboards).toEqual([
      { id: 'L1', name: 'A', reference: 'a', sort_order: 'HIGH_TO_LOW' },
      { id: 'lb_5', name: 'Top Score', reference: 'top_score_2', sort_order: 'HIGH_TO_LOW' },
    ])
    expect(body.achievements).toEqual([{ id: 'ach_5', name: 'First Win', reference: 'first_win_1', points: 100 }])
    expect(achievementPatch({ id: 'A', name: 'n', reference: 'r', points: 0 })).toEqual({ name: 'n', reference: 'r', points: 1 })
  })

  // A Save sends what the user changed since the read, nothing else: a switch
  // nobody touched is never written back over a change made elsewhere.
  it.each([
    ['nothing', () => {}, []],
    ['the challenge switch', (f: any): void => void (f.challenges = false), ['challenges']],
    ['a new achievement', (f: any): void => void f.achievements.push(newAchievement(0, 7)), ['achievements']],
    ['a leaderboard name and the switch', (f: any): void => void ((f.leaderboards[0].name = 'B'), (f.enabled = false)), ['enabled', 'leaderboards']],
  ] as const)('changing %s sends %j', (_, change, keys) => {
    const saved = { enabled: true, challenges: true, leaderboards: [{ id: 'L1', name: 'A', reference: 'a', sort_order: 'HIGH_TO_LOW' }], achievements: [] }
    const form = readConfig(JSON.parse(JSON.stringify(saved)))
    change(form)
    const body = changedConfigBody(form, saved as any)
    expect(Object.keys(body).sort()).toEqual([...keys].sort())
    if (keys.includes('challenges' as never)) expect(body.challenges).toBe(false)
  })

  it('the localization form holds all six keys for both kinds', () => {
    expect(Object.keys(newLocalizationForm('Top')).sort()).toEqual(
      ['after_earned_description', 'before_earned_description', 'formatter_override', 'formatter_suffix', 'locale', 'name'])
    expect(newLocalizationForm('Top')).toMatchObject({ locale: 'en-US', name: 'Top', formatter_override: '', formatter_suffix: '' })
    expect(localizationToForm({ id: 'x', locale: 'ja', name: 'J' })).toEqual({ ...newLocalizationForm('J'), locale: 'ja' })
  })
})

describe('custom page rules', () => {
  it.each([
    ['ACTIVE', 'success'], ['APPROVED', 'success'], ['READY_FOR_SALE', 'success'], ['REJECTED', 'destructive'],
    ['STOPPED', 'secondary'], ['INACTIVE', 'secondary'], ['READY_FOR_REVIEW', 'info'], ['', 'info'], [undefined, 'info'],
  ])('state %s is %s', (s, want) => expect(stateVariant(s)).toBe(want))

  it('the page form starts from the page, never with a clone choice', () => {
    expect(pageForm(null)).toEqual({ name: '', from_version_id: '', url: '', locale: 'en-US', visible: true, state: 'READY_FOR_REVIEW', notes: '' })
    expect(pageForm({ id: 'p', name: 'Spring', visible: false, state: 'ACTIVE', locale: 'ja', from_version_id: 'v1' } as any)).toEqual({
      name: 'Spring', from_version_id: '', url: '', locale: 'ja', visible: false, state: 'ACTIVE', notes: '',
    })
    expect(versionChoices([{ id: 'v1', version_string: '1.0', state: 'READY_FOR_SALE' }, { id: 'v2', version_string: '1.1' }], 'None')).toEqual([
      { label: 'None', value: '' }, { label: '1.0 (READY_FOR_SALE)', value: 'v1' }, { label: '1.1 (v2)', value: 'v2' },
    ])
  })

  it('a page with two header placements and none for search counts 2 and 0', () => {
    const placements = [
      { id: '1', custom_page_id: 'p', slot_type: 'header' }, { id: '2', custom_page_id: 'p', slot_type: 'header' },
      { id: '3', custom_page_id: 'q', slot_type: 'search' }, { id: '4', custom_page_id: 'p', slot_type: 'screenshot' },
    ]
    expect(placementCounts(placements, 'p')).toEqual({ header: 2, search: 0 })
    expect(placedOnPage(placements, 'p').map((p) => p.id)).toEqual(['1', '2'])
  })

  const specs = [
    { group: 'HEADER_ARTWORK', dimensions: [{ width: 1080, height: 1920 }], allow_rotated: false, max_count: 1 },
    { group: 'OTHER', dimensions: [] },
  ]
  const library = [
    { id: 'land', name: 'Land', width: 1920, height: 1080 },
    { id: 'port', name: 'Port', width: 1080, height: 1920, dimensions: '1080x1920' },
    { id: 'odd', name: 'Odd', width: 100, height: 100 },
    { id: 'kind', name: 'Kind', asset_type: 'header' },
    { id: 'grp', name: 'Grp', group: 'HEADER_ARTWORK' },
    { id: 'none', name: 'None', asset_type: 'screenshot' },
  ]
  it.each([
    ['header without rotation', specs, 'header', ['port', 'kind', 'grp']],
    ['header with rotation', [{ ...specs[0], allow_rotated: true }], 'header', ['land', 'port', 'kind', 'grp']],
    ['search without a spec', specs, 'search', ['land', 'port', 'odd', 'kind', 'grp', 'none']],
  ])('%s offers %o', (_what, sp, slot, want) => {
    const spec = slotSpec(sp as any, slot as any)
    expect(compatibleAssets(library, spec, slot as any).map((a) => a.id)).toEqual(want)
  })

  it.each([
    [{ id: 'a', name: 'Hero', dimensions: '10x20', group: 'G' }, 'Hero (10x20)'],
    [{ id: 'a', name: 'Hero', group: 'G', kind: 'K' }, 'Hero (G)'],
    [{ id: 'a', kind: 'K' }, 'a (K)'],
    [{ id: 'a', name: 'Bare' }, 'Bare'],
  ])('library option %o reads %s', (a, want) => expect(assetOptionLabel(a)).toBe(want))
})

describe('page test ranges', () => {
  it.each([[0, 1], [150, 100], ['', 50], ['  ', 50], ['abc', 50], [33.4, 33], ['77', 77], [NaN, 50], [-5, 1]])('traffic %s becomes %s', (v, want) =>
    expect(clampTraffic(v)).toBe(want))
  it.each([[9, 5], ['', 2], [0, 1], [3.6, 4], [Infinity, 2], [null, 2]])('treatments %s become %s', (v, want) => expect(clampTreatments(v)).toBe(want))

  it('a test without a traffic share opens with 50 and the body applies both ranges', () => {
    expect(experimentForm({ id: 'e', name: 'T' })).toEqual({ name: 'T', traffic_proportion: 50, treatments_count: 2, state: 'PREPARE_FOR_SUBMISSION' })
    expect(experimentBody({ name: 'T', traffic_proportion: '', treatments_count: 9, state: 'IN_PROGRESS' })).toEqual({
      name: 'T', traffic_proportion: 50, treatments_count: 5, state: 'IN_PROGRESS',
    })
  })
})

describe('review rules', () => {
  it.each([[4.25, '4.3'], [0, '0.0'], [undefined, '0.0'], [null, '0.0'], ['x', '0.0'], [5, '5.0'], [3.04, '3.0']])('average %s reads %s', (v, want) =>
    expect(averageText(v)).toBe(want))
  it.each([[0, '☆☆☆☆☆'], [3, '★★★☆☆'], [5, '★★★★★'], [7, '★★★★★'], [-2, '☆☆☆☆☆'], [undefined, '☆☆☆☆☆']])('rating %s shows %s', (v, want) =>
    expect(starsText(v)).toBe(want))
  it('shares are whole percents of the total, 0 without reviews', () => {
    expect(sharePercent({ 5: 2, 4: 1 }, 5, 3)).toBe(67)
    expect(sharePercent({ 5: 2, 4: 1 }, 1, 3)).toBe(0)
    expect(sharePercent({ 5: 2 }, 5, 0)).toBe(0)
    expect(summaryOf(null)).toEqual({ total: 0, average: 0, breakdown: {} })
  })
  it.each([
    [{ rating: '', territory: '' }, false, '/api/account/apps/a%201/reviews'],
    [{ rating: '4', territory: 'JPN' }, false, '/api/account/apps/a%201/reviews?rating=4&territory=JPN'],
    [{ rating: '', territory: 'USA' }, true, '/api/account/apps/a%201/reviews?territory=USA&refresh=1'],
    [{ rating: '', territory: '' }, true, '/api/account/apps/a%201/reviews?refresh=1'],
  ])('filters %o (refresh %s) ask %s', (f, force, want) => expect(reviewsPath('a 1', f, force)).toBe(want))
})
