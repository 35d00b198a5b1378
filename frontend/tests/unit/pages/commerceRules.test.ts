// The rules of the builds, app information, purchases, pricing and privacy
// panels, as tables.
import type { Build } from '@/api/commerce'
import { describe, expect, it } from 'vitest'
import { buildTitle, complianceForm, complianceVariant, effectiveCompliance, processingState, processingVariant } from '@/pages/apps/panels/builds'
import { defaultAgeRating, infoFormFrom, INTENSITY_FIELDS } from '@/pages/apps/panels/info'
import { localizationForm, negativePrice, priceText, purchaseForm, scheduleForm, tierOptions } from '@/pages/apps/panels/iap'
import {
  baseTerritoryOptions, emptyAvailability, emptyPrice, filterTerritories, overlayAvailability, overlayPrice, territoryLabel, territoryList,
  toggleTerritory,
} from '@/pages/apps/panels/pricing'
import { addCategory, impliedFlags, privacyBody, privacyForm, splitPurposes } from '@/pages/apps/panels/privacy'

describe('builds', () => {
  it.each([
    // fields, effective state, its badge, state the dialog opens with, checkbox
    [{}, 'PENDING', 'warning', 'PENDING', false],
    [{ uses_non_exempt_encryption: true }, 'NON_EXEMPT', 'info', 'APPROVED', true],
    [{ uses_non_exempt_encryption: false }, 'EXEMPT', 'success', 'EXEMPT', false],
    [{ uses_non_exempt_encryption: null }, 'PENDING', 'warning', 'PENDING', false],
    [{ uses_non_exempt_encryption: true, compliance_state: 'APPROVED' }, 'APPROVED', 'success', 'APPROVED', true],
    [{ uses_non_exempt_encryption: false, compliance_state: 'PENDING', compliance_notes: 'n' }, 'PENDING', 'warning', 'PENDING', false],
    [{ compliance_state: 'NON_EXEMPT' }, 'NON_EXEMPT', 'info', 'NON_EXEMPT', false],
  ] as const)('%o shows %s (%s) and opens with %s', (fields, state, variant, opens, checked) => {
    const b = { id: 'b', ...fields } as Build
    expect(effectiveCompliance(b)).toBe(state)
    expect(complianceVariant(state)).toBe(variant)
    expect(complianceForm(b)).toEqual({ uses_non_exempt_encryption: checked, compliance_state: opens, compliance_notes: (fields as any).compliance_notes || '' })
  })

  it.each([
    ['', 'VALID', 'success'],
    [undefined, 'VALID', 'success'],
    ['VALID', 'VALID', 'success'],
    ['PROCESSING', 'PROCESSING', 'warning'],
    ['INVALID', 'INVALID', 'warning'],
  ])('processing state %o reads %s (%s)', (s, shown, variant) => {
    expect(processingState({ processing_state: s })).toBe(shown)
    expect(processingVariant({ processing_state: s })).toBe(variant)
  })

  it.each([
    [{ version: '1.2', build_number: '7' }, '1.2 (7)'],
    [{ version: '1.2' }, '1.2 (—)'],
    [{ build_number: '7' }, '#7'],
    [{}, '#—'],
  ])('%o is titled %s', (b, title) => expect(buildTitle(b)).toBe(title))
})

describe('app information', () => {
  it('the default age rating has twelve NONE fields, three false flags and no kids band', () => {
    const r = defaultAgeRating() as any
    expect(Object.keys(r)).toHaveLength(16)
    for (const [k] of INTENSITY_FIELDS) expect(r[k]).toBe('NONE')
    expect([r.gambling, r.unrestricted_web_access, r.seventeen_plus, r.kids_age_band]).toEqual([false, false, false, ''])
  })

  it('a reply whose age rating lacks fields fills them with the defaults, and odd values go', () => {
    const f = infoFormFrom({
      name: 'Demo', subtitle: null, primary_category: 'MY_OWN', content_rights: '', copyright: 7,
      age_rating: { violence_realistic: 'FREQUENT_OR_INTENSE', gambling: true, seventeen_plus: 'yes', unknown: 'x' },
      bundle_id: 'com.x',
    })
    expect(f.name).toBe('Demo')
    expect(f.subtitle).toBe('')
    expect(f.primary_category).toBe('MY_OWN')
    expect(f.copyright).toBe('')
    expect(f.content_rights).toBe('DOES_NOT_USE_THIRD_PARTY_CONTENT')
    expect(f.age_rating).toEqual({ ...defaultAgeRating(), violence_realistic: 'FREQUENT_OR_INTENSE', gambling: true })
    // Only the form's own keys are sent.
    expect(Object.keys(f).sort()).toEqual([
      'age_rating', 'content_rights', 'copyright', 'name', 'primary_category', 'primary_locale', 'privacy_choices_url',
      'privacy_policy_url', 'secondary_category', 'subtitle',
    ])
  })

  it.each([null, undefined, 'text', []])('a reply of %o gives the empty form', (reply) => {
    expect(infoFormFrom(reply as any)).toEqual(infoFormFrom({}))
  })
})

describe('in-app purchases', () => {
  const iap = { id: 'i', product_id: 'p', reference_name: 'Ref', type: 'NON_CONSUMABLE', state: 'X' }
  it('forms open with the values of the record, or their resets', () => {
    expect(purchaseForm()).toEqual({ product_id: '', reference_name: '', display_name: '', description: '', type: 'CONSUMABLE', price_point: '0.99' })
    expect(purchaseForm(iap)).toEqual({ product_id: 'p', reference_name: 'Ref', display_name: '', description: '', type: 'NON_CONSUMABLE', price_point: '' })
    expect(localizationForm(iap)).toEqual({ locale: 'en-US', name: 'Ref', description: '' })
    expect(localizationForm({ ...iap, display_name: 'Shown', description: 'd' })).toEqual({ locale: 'en-US', name: 'Shown', description: 'd' })
    expect(localizationForm({ ...iap, reference_name: '' })).toEqual({ locale: 'en-US', name: '', description: '' })
    expect(scheduleForm(iap)).toEqual({ territory: 'USA', price_point: '0.99' })
    expect(scheduleForm({ ...iap, territory: 'JPN', price_point: '300' })).toEqual({ territory: 'JPN', price_point: '300' })
  })

  it.each([
    [{ price_point: '2.99', territory: 'USA' }, '2.99 (USA)'],
    [{ price_point: '2.99' }, '2.99'],
    [{ territory: 'JPN' }, '— (JPN)'],
    [{}, '—'],
  ])('price of %o reads %s', (p, text) => expect(priceText(p)).toBe(text))

  it('tiers take the point id as value, else the customer price, and name the territory', () => {
    expect(tierOptions([
      { id: 'pp1', customer_price: '0.99', proceeds: '0.7', territory: 'USA' },
      { customer_price: 1.99 },
      { id: 'pp3', customer_price: 0, proceeds: 0 },
    ], 'JPN')).toEqual([
      { label: '0.99 (USA) · proceeds 0.7', value: 'pp1' },
      { label: '1.99 (JPN) · proceeds —', value: '1.99' },
      { label: '0 (JPN) · proceeds 0', value: 'pp3' },
    ])
    expect(tierOptions(null, 'USA')).toEqual([])
  })

  it.each([
    ['-1', true], ['-0.01', true], [' -2.5 ', true], ['-.5', true],
    ['0', false], ['-0', false], ['2.99', false], ['', false], ['eyJpZCI6IjEifQ', false], ['abc', false], ['1e3', false], [-3, true], [null, false],
  ])('%o is negative: %s', (text, refused) => expect(negativePrice(text as any)).toBe(refused))
})

describe('pricing and availability', () => {
  it.each([
    [{ price_point: '0.00' }, '0', 'USA'],
    [{ price_point: '0.0', base_territory: 'ALL' }, '0', 'USA'],
    [{ price_point: '0.99', base_territory: '' }, '0.99', 'USA'],
    [{ price_point: '4.99', base_territory: 'JPN' }, '4.99', 'JPN'],
    [null, '0', 'USA'],
  ])('price reply %o shows tier %s in %s', (reply, point, base) => {
    const p = overlayPrice(emptyPrice(), reply as any)
    expect([p.price_point, p.base_territory]).toEqual([point, base])
  })

  it('availability keeps the reply\'s other keys; a territory value that is no list reads as ALL, or none after a save', () => {
    const a = overlayAvailability(emptyAvailability(), { available: false, territories: null as any, app_id: 'x', release_date: '2026-01-01' })
    expect(a).toMatchObject({ available: false, territories: ['ALL'], app_id: 'x', release_date: '2026-01-01', pre_order: false })
    expect(overlayAvailability(a, { territories: undefined as any }, []).territories).toEqual([])
    expect(overlayAvailability(a, { territories: ['JPN'] }, []).territories).toEqual(['JPN'])
  })

  it.each([
    [['ALL'], 'ALL', []],
    [[], 'ALL', ['ALL']],
    [['JPN', 'USA'], 'ALL', ['ALL']],
    [['ALL'], 'JPN', ['JPN']],
    [['JPN'], 'USA', ['JPN', 'USA']],
    [['JPN', 'USA'], 'JPN', ['USA']],
    [['ALL', 'JPN'], 'JPN', []],
  ])('%o toggling %s gives %o', (sel, code, out) => {
    const before = [...sel]
    expect(toggleTerritory(sel, code)).toEqual(out)
    expect(sel).toEqual(before)
  })

  const list = territoryList([{ code: 'USA', name: 'United States' }, { code: 'ALL', name: 'All' }, { code: 'JPN', name: 'Japan' }, { code: 'XKX' }])
  it('ALL goes first; search matches name or code in any case; labels carry the code', () => {
    expect(list.map((t) => t.code)).toEqual(['ALL', 'USA', 'JPN', 'XKX'])
    expect(filterTerritories(list, '  jap ').map((t) => t.code)).toEqual(['JPN'])
    expect(filterTerritories(list, 'us').map((t) => t.code)).toEqual(['USA'])
    expect(filterTerritories(list, 'xk').map((t) => t.code)).toEqual(['XKX'])
    expect(filterTerritories(list, 'zzz')).toEqual([])
    const names = new Map(list.map((t) => [t.code, t.name || '']))
    expect(territoryLabel(names, 'JPN')).toBe('Japan (JPN)')
    expect(territoryLabel(names, 'XKX')).toBe('XKX')
    expect(territoryLabel(names, 'FRA')).toBe('FRA')
    expect(baseTerritoryOptions(list)).toEqual([
      { label: 'United States (USA)', value: 'USA' }, { label: 'Japan (JPN)', value: 'JPN' }, { label: 'XKX', value: 'XKX' },
    ])
  })
})

describe('privacy', () => {
  it.each([
    ['a, ,b,,  c ', ['a', 'b', 'c']],
    ['', []],
    [' , ', []],
    ['APP_FUNCTIONALITY', ['APP_FUNCTIONALITY']],
  ])('purposes %o send %o', (text, parts) => expect(splitPurposes(text)).toEqual(parts))

  it.each([
    // flags, rows' tracking, sent collected, sent tracking
    [false, false, [], false, false],
    [true, false, [], true, false],
    [false, false, [false], true, false],
    [false, false, [false, true], true, true],
    [false, true, [false], true, true],
  ])('collected %s, tracking %s with rows %o send %s and %s', (collected, tracking, rows, c, tr) => {
    const form = { collected, tracking, published: true, items: rows.map((u, i) => ({ category: `C${i}`, purposes: 'A,,B ', linked_to_user: 1 as any, used_for_tracking: u })) }
    const body = privacyBody(form)
    expect([body.collected, body.tracking]).toEqual([c, tr])
    expect(Object.keys(body)).toEqual(['collected', 'tracking', 'items'])
    for (const item of body.items) expect(item).toEqual({ category: item.category, purposes: ['A', 'B'], linked_to_user: true, used_for_tracking: item.used_for_tracking })
  })

  it('a reply fills the rows with purposes joined; a category goes in once and marks data collected', () => {
    const form = privacyForm({ collected: false, published: true, items: [{ category: 'NAME', purposes: ['A', 'B'], used_for_tracking: true }, { category: 'EMAIL' }] })
    expect(form.items).toEqual([
      { category: 'NAME', purposes: 'A, B', linked_to_user: false, used_for_tracking: true },
      { category: 'EMAIL', purposes: '', linked_to_user: false, used_for_tracking: false },
    ])
    expect([form.collected, form.tracking, form.published]).toEqual([false, false, true])
    expect(addCategory(form, 'NAME')).toBe(false)
    expect(addCategory(form, '')).toBe(false)
    expect(form.collected).toBe(false)
    expect(addCategory(form, 'HEALTH')).toBe(true)
    expect(addCategory(form, 'HEALTH')).toBe(false)
    expect(form.items.filter((i) => i.category === 'HEALTH')).toEqual([{ category: 'HEALTH', purposes: 'APP_FUNCTIONALITY', linked_to_user: false, used_for_tracking: false }])
    expect(form.collected).toBe(true)
  })

  it('implied flags are set by rows and a tracking row and never cleared', () => {
    const form = privacyForm({ items: [] })
    impliedFlags(form)
    expect([form.collected, form.tracking]).toEqual([false, false])
    form.items.push({ category: 'X', purposes: '', linked_to_user: false, used_for_tracking: true })
    impliedFlags(form)
    expect([form.collected, form.tracking]).toEqual([true, true])
    form.items[0].used_for_tracking = false
    impliedFlags(form)
    expect([form.collected, form.tracking]).toEqual([true, true])
    expect(privacyForm(null)).toEqual({ collected: false, tracking: false, published: false, items: [] })
  })
})
