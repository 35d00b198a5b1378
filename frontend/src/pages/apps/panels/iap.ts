// In-app purchases: the dialogs' forms as they open, the price tier list of
// a territory and the check of a typed price.
import type { Iap, IapForm, IapLocalization, IapPricePoint } from '@/api/commerce'

export const IAP_TYPES = ['CONSUMABLE', 'NON_CONSUMABLE', 'NON_RENEWING_SUBSCRIPTION', 'AUTO_RENEWABLE_SUBSCRIPTION'] as const

export const SCHEDULE_TERRITORIES = [
  { label: 'USA', value: 'USA' },
  { label: 'CHN', value: 'CHN' },
  { label: 'JPN', value: 'JPN' },
  { label: 'GBR', value: 'GBR' },
  { label: 'EUR (DEU)', value: 'DEU' },
  { label: 'CAN', value: 'CAN' },
  { label: 'AUS', value: 'AUS' },
] as const

export function purchaseForm(iap?: Iap | null): IapForm {
  if (!iap) return { product_id: '', reference_name: '', display_name: '', description: '', type: 'CONSUMABLE', price_point: '0.99' }
  return {
    product_id: iap.product_id || '',
    reference_name: iap.reference_name || '',
    display_name: iap.display_name || '',
    description: iap.description || '',
    type: iap.type || '',
    price_point: iap.price_point || '',
  }
}

export function localizationForm(iap: Iap): IapLocalization {
  return { locale: 'en-US', name: iap.display_name || iap.reference_name || '', description: iap.description || '' }
}

export function scheduleForm(iap: Iap): { territory: string; price_point: string } {
  return { territory: iap.territory || 'USA', price_point: iap.price_point || '0.99' }
}

// "2.99 (USA)", or "—" without a price point.
export function priceText(iap: Pick<Iap, 'price_point' | 'territory'>): string {
  const p = iap.price_point || '—'
  return iap.territory ? `${p} (${iap.territory})` : p
}

const shown = (v: unknown) => (v === null || v === undefined || v === '' ? '' : String(v))

export function tierOptions(points: readonly IapPricePoint[] | null | undefined, territory: string) {
  return (points || []).map((p) => ({
    label: `${shown(p.customer_price)} (${p.territory || territory}) · proceeds ${shown(p.proceeds) || '—'}`,
    value: p.id || shown(p.customer_price),
  }))
}

// A typed amount that is a number below zero: no price can be. Anything
// else (empty, a price point id, a price the territory lacks) is for the
// engine to judge.
export function negativePrice(text: string | number | null | undefined): boolean {
  const s = String(text ?? '').trim()
  return /^[+-]?(\d+\.?\d*|\.\d+)$/.test(s) && Number(s) < 0
}
