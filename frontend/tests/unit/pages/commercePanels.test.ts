// The pricing, purchases and builds panels mounted over stand-ins of their
// engine calls: what they apply, what they send, and what they keep when a
// call fails.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from '@/lib/api'

vi.mock('@/api/commerce', () => ({
  getAppPrice: vi.fn(), getAvailability: vi.fn(), getPricePoints: vi.fn(), getTerritories: vi.fn(),
  saveAppPrice: vi.fn(), saveAvailability: vi.fn(),
  getIaps: vi.fn(), getSubscriptionGroups: vi.fn(), createIap: vi.fn(), updateIap: vi.fn(), deleteIap: vi.fn(),
  getIapLocalizations: vi.fn(), saveIapLocalization: vi.fn(), getIapPricePoints: vi.fn(), saveIapPrice: vi.fn(),
  uploadIapScreenshot: vi.fn(), createSubscriptionGroup: vi.fn(),
  getBuilds: vi.fn(), setBuildCompliance: vi.fn(),
}))
vi.mock('@/components/ui/toast', () => import('./toastMock'))

import * as api from '@/api/commerce'
import { toast } from '@/components/ui/toast'
import PricingPanel from '@/pages/apps/panels/PricingPanel.vue'
import IapPanel from '@/pages/apps/panels/IapPanel.vue'
import BuildsPanel from '@/pages/apps/panels/BuildsPanel.vue'
import { mount } from '@vue/test-utils'
import { createI18n } from 'vue-i18n'
import en from '@/i18n/en/index'
import { i18n, setLocale } from '@/i18n'
import { byTestId, click, one, settle, type } from './mountPage'

const m = vi.mocked
const mountPanel = (c: any) => {
  const i18n = createI18n({ legacy: false, locale: 'en', fallbackLocale: 'en', messages: { en } as any, missingWarn: false, fallbackWarn: false })
  return mount(c, { attachTo: document.body, props: { appId: 'app_1', app: null }, global: { plugins: [i18n] } })
}
// Types a price of the user's own into the tier select and takes it.
// The message shown under the field that holds the input.
function fieldErrorOf(id: string): string {
  const input = one(id)
  const at = [...document.querySelectorAll('[data-testid=field-error]')].find((e) => e.parentElement?.contains(input))
  return at?.textContent?.trim() ?? ''
}

async function typePrice(text: string) {
  await click(one('price-point'))
  const search = document.body.querySelector<HTMLInputElement>('input[aria-label^="Search or type"]')!
  await type(search, text)
  search.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }))
  search.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))
  await settle()
}
const TERRITORIES = [{ code: 'ALL', name: 'All' }, { code: 'USA', name: 'United States' }, { code: 'JPN', name: 'Japan' }]

beforeEach(async () => {
  // The console's own checks speak the console's language.
  await setLocale('en')
  vi.clearAllMocks()
  document.body.innerHTML = ''
  m(api.getAppPrice).mockResolvedValue({ currency: 'USD', price_point: '0.00', base_territory: 'ALL', customer_price: 0, proceeds: 0 })
  m(api.getAvailability).mockResolvedValue({ available: true, available_in_new_territories: true, territories: ['JPN'], pre_order: false, release_date: '' })
  m(api.getPricePoints).mockResolvedValue([{ price_point: '0', currency: 'USD' }, { price_point: '0.99', currency: 'USD' }])
  m(api.getTerritories).mockResolvedValue(TERRITORIES)
})

describe('pricing panel', () => {
  it('applies the four reads together, and nothing when one of them fails', async () => {
    const w = mountPanel(PricingPanel)
    await settle()
    expect(byTestId('territory-chip').map((c) => c.dataset.code)).toEqual(['JPN'])
    expect(one('price-point').textContent).toContain('USD 0')
    expect(one('price-base').textContent).toContain('United States (USA)')
    m(api.getAvailability).mockResolvedValue({ territories: ['USA', 'JPN'] })
    m(api.getTerritories).mockRejectedValue(new ApiError('territories down', 500, null))
    await click(one('pricing-refresh'))
    expect(m(api.getAppPrice).mock.calls.at(-1)).toEqual(['app_1', true])
    expect(toast.error).toHaveBeenCalledWith('territories down')
    expect(byTestId('territory-chip').map((c) => c.dataset.code)).toEqual(['JPN'])
    w.unmount()
  })

  it('a negative typed price is refused before sending; a refused save keeps the form', async () => {
    const w = mountPanel(PricingPanel)
    await settle()
    await typePrice('-1')
    await click(one('price-save'))
    expect(api.saveAppPrice).not.toHaveBeenCalled()
    expect(one('field-error').textContent).toMatch(/below 0/)
    m(api.saveAppPrice).mockRejectedValue(new ApiError('no matching price point', 400, null))
    await click(byTestId('territory-option')[0])
    // Toggling ALL replaces the selection with ALL alone.
    expect(byTestId('territory-chip').map((c) => c.dataset.code)).toEqual(['ALL'])
    m(api.saveAvailability).mockRejectedValue(new ApiError('availability refused', 400, null))
    await click(one('avail-save'))
    expect(m(api.saveAvailability).mock.calls[0][1].territories).toEqual(['ALL'])
    expect(toast.error).toHaveBeenCalledWith('availability refused')
    expect(byTestId('territory-chip').map((c) => c.dataset.code)).toEqual(['ALL'])
    w.unmount()
  })

  it('a first read that fails shows the error with a retry and saves nothing until a read succeeds', async () => {
    m(api.getAppPrice).mockRejectedValue(new ApiError('price read failed', 502, null))
    const w = mountPanel(PricingPanel)
    await settle()
    expect(byTestId('panel-read-error')).toHaveLength(2)
    expect(byTestId('panel-read-error')[0].textContent).toContain('price read failed')
    // No made-up price or territory is on show, and neither Save sends.
    expect(byTestId('price-point')).toHaveLength(0)
    expect(byTestId('territory-chip')).toHaveLength(0)
    expect((one('price-save') as HTMLButtonElement).disabled).toBe(true)
    expect((one('avail-save') as HTMLButtonElement).disabled).toBe(true)
    one('price-save').click()
    one('avail-save').click()
    await settle()
    expect(api.saveAppPrice).not.toHaveBeenCalled()
    expect(api.saveAvailability).not.toHaveBeenCalled()
    m(api.getAppPrice).mockResolvedValue({ currency: 'EUR', price_point: '2.99', base_territory: 'JPN' })
    await click(byTestId('panel-read-retry')[0])
    await settle()
    expect(byTestId('panel-read-error')).toHaveLength(0)
    expect(one('price-point').textContent).toContain('2.99')
    expect((one('price-save') as HTMLButtonElement).disabled).toBe(false)
    w.unmount()
  })

  it('a typed price that is no number and a release date that does not exist are refused at the field', async () => {
    const w = mountPanel(PricingPanel)
    await settle()
    await typePrice('abc')
    await click(one('price-save'))
    expect(api.saveAppPrice).not.toHaveBeenCalled()
    expect(one('field-error').textContent).toMatch(/as a number/)
    await click(one('avail-preorder').querySelector('input'))
    await type(one('avail-release').querySelector('input') || one('avail-release'), '2026-13-45')
    await click(one('avail-save'))
    expect(api.saveAvailability).not.toHaveBeenCalled()
    expect(byTestId('field-error').map((e) => e.textContent).join(' ')).toMatch(/real date/)
    w.unmount()
  })

  it('a double click sends the price once and the reply is laid over the form', async () => {
    let answer: (v: any) => void = () => {}
    m(api.saveAppPrice).mockImplementation(() => new Promise((r) => (answer = r)))
    const w = mountPanel(PricingPanel)
    await settle()
    one('price-save').click()
    one('price-save').click()
    await settle()
    expect(api.saveAppPrice).toHaveBeenCalledTimes(1)
    expect(m(api.saveAppPrice).mock.calls[0]).toEqual(['app_1', { currency: 'USD', price_point: '0', base_territory: 'USA' }])
    answer({ currency: 'USD', price_point: '0.00', base_territory: 'USA', customer_price: 0, proceeds: 0 })
    await settle()
    expect(one('price-point').textContent).toContain('USD 0')
    expect(toast.success).toHaveBeenCalled()
    w.unmount()
  })
})

describe('purchases panel', () => {
  it('a refused create keeps the dialog and the typed form; a negative price is refused before sending', async () => {
    m(api.getIaps).mockResolvedValue([])
    m(api.getSubscriptionGroups).mockRejectedValue(new Error('no groups'))
    const w = mountPanel(IapPanel)
    await settle()
    expect(toast.error).not.toHaveBeenCalled()
    await click(one('iap-add'))
    await type(one('iap-form-reference'), 'Pro')
    await type(one('iap-form-price'), '-2')
    await click(one('iap-form-save'))
    expect(api.createIap).not.toHaveBeenCalled()
    await type(one('iap-form-price'), '2.99')
    // A missing product id is refused at its field before sending.
    await click(one('iap-form-save'))
    expect(api.createIap).not.toHaveBeenCalled()
    expect(fieldErrorOf('iap-form-product')).not.toBe('')
    // The engine's refusal lands at the field it names, in the console's words.
    await type(one('iap-form-product'), 'com.x.pro')
    m(api.createIap).mockRejectedValue(new ApiError('product_id already exists: com.x.pro', 409, { code: 'CONFLICT', reason: 'product_id_taken', field: 'product_id', message: 'product_id already exists: com.x.pro' }))
    await click(one('iap-form-save'))
    expect(m(api.createIap).mock.calls[0][1]).toEqual({ product_id: 'com.x.pro', reference_name: 'Pro', display_name: '', description: '', type: 'CONSUMABLE', price_point: '2.99' })
    expect(fieldErrorOf('iap-form-product')).toBe(i18n.global.t('errors.reason.product_id_taken'))
    expect(document.querySelector('[data-testid=iap-form-error]')).toBeNull()
    expect((one('iap-form-reference').querySelector('input') as HTMLInputElement).value).toBe('Pro')
    w.unmount()
  })
})

describe('builds panel', () => {
  it('a build without compliance fields opens with PENDING and the box off; a failed save keeps the dialog', async () => {
    m(api.getBuilds).mockResolvedValue([{ id: 'b1', version: '1.0', build_number: '3' }, { id: 'b2', uses_non_exempt_encryption: true }])
    const w = mountPanel(BuildsPanel)
    await settle()
    expect(byTestId('build-compliance').map((b) => [b.dataset.code, b.textContent?.trim(), b.dataset.variant])).toEqual([
      ['PENDING', 'Pending', 'warning'],
      ['NON_EXEMPT', 'Not exempt', 'info'],
    ])
    await click(byTestId('build-compliance-edit')[1])
    expect(one('compliance-state').textContent).toContain('Approved')
    m(api.setBuildCompliance).mockRejectedValue(new ApiError('build is still processing', 409, null))
    await click(one('compliance-save'))
    expect(m(api.setBuildCompliance).mock.calls[0]).toEqual(['app_1', 'b2', { uses_non_exempt_encryption: true, compliance_state: 'APPROVED', compliance_notes: '' }])
    expect(one('compliance-error').textContent).toContain('still processing')
    await w.setProps({ appId: 'app_2' })
    await settle()
    expect(m(api.getBuilds).mock.calls.at(-1)).toEqual(['app_2', false])
    w.unmount()
  })
})
