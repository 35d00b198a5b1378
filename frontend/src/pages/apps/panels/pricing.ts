// Price and availability: the forms as a reply fills them, the territory
// picker's selection rules, and how territories are named.
import type { AppAvailability, AppPrice, Territory } from '@/api/commerce'

export const CURRENCIES = ['USD', 'CNY', 'EUR', 'JPY', 'GBP', 'AUD', 'CAD', 'HKD', 'TWD', 'KRW', 'SGD', 'CHF', 'INR', 'BRL', 'MXN'] as const

export function emptyPrice(): AppPrice {
  return { currency: 'USD', price_point: '0', base_territory: 'USA', customer_price: 0, proceeds: 0 }
}

export function emptyAvailability(): AppAvailability {
  return { available: true, available_in_new_territories: true, territories: ['ALL'], pre_order: false, release_date: '' }
}

// The reply over the form; a zero price point reads "0" and a base
// territory of ALL or none reads USA.
export function overlayPrice(form: AppPrice, reply: Partial<AppPrice> | null | undefined): AppPrice {
  const out: AppPrice = { ...form, ...(reply && typeof reply === 'object' ? reply : {}) }
  if (out.price_point === '0.00' || out.price_point === '0.0') out.price_point = '0'
  if (!out.base_territory || out.base_territory === 'ALL') out.base_territory = 'USA'
  return out
}

// The reply over the form, its other keys kept too. A territory list that
// is not a list reads as `fallback` (ALL after a read, none after a save).
export function overlayAvailability(
  form: AppAvailability,
  reply: Partial<AppAvailability> | null | undefined,
  fallback: string[] = ['ALL'],
): AppAvailability {
  const out: AppAvailability = { ...form, ...(reply && typeof reply === 'object' ? reply : {}) }
  out.territories = Array.isArray(out.territories) ? [...out.territories] : [...fallback]
  return out
}

export function priceBody(p: AppPrice) {
  return { currency: p.currency, price_point: p.price_point, base_territory: p.base_territory }
}

// ALL alone, or nothing when ALL was chosen; any other code first drops ALL,
// then goes out when present and in at the end when absent.
export function toggleTerritory(selected: readonly string[], code: string): string[] {
  if (code === 'ALL') return selected.includes('ALL') ? [] : ['ALL']
  const rest = selected.filter((c) => c !== 'ALL')
  return rest.includes(code) ? rest.filter((c) => c !== code) : [...rest, code]
}

// ALL first, then the others in the engine's order.
export function territoryList(list: readonly Territory[] | null | undefined): Territory[] {
  const all = (list || []).filter((t) => t && typeof t.code === 'string')
  const head = all.filter((t) => t.code === 'ALL')
  return [...(head.length ? head : [{ code: 'ALL', name: 'All territories' }]), ...all.filter((t) => t.code !== 'ALL')]
}

export function filterTerritories(list: readonly Territory[], search: string): Territory[] {
  const q = search.trim().toLowerCase()
  if (!q) return [...list]
  return list.filter((t) => t.code.toLowerCase().includes(q) || (t.name || '').toLowerCase().includes(q))
}

export function territoryLabel(names: ReadonlyMap<string, string>, code: string): string {
  const n = names.get(code)
  return n ? `${n} (${code})` : code
}

export function baseTerritoryOptions(list: readonly Territory[]) {
  return list.filter((t) => t.code !== 'ALL').map((t) => ({ label: t.name ? `${t.name} (${t.code})` : t.code, value: t.code }))
}
