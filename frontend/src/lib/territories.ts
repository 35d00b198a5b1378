// Territory names in the console's language. App Store Connect names a
// territory by its three-letter code; the browser knows the names of the
// two-letter ones in every language it ships.
import type { Territory } from '@/api/commerce'

const ALPHA2: Record<string, string> = {
  USA: 'US', CHN: 'CN', HKG: 'HK', TWN: 'TW', JPN: 'JP', KOR: 'KR', SGP: 'SG', MYS: 'MY', THA: 'TH', VNM: 'VN',
  IDN: 'ID', PHL: 'PH', IND: 'IN', AUS: 'AU', NZL: 'NZ', CAN: 'CA', MEX: 'MX', BRA: 'BR', ARG: 'AR', CHL: 'CL',
  COL: 'CO', PER: 'PE', GBR: 'GB', IRL: 'IE', FRA: 'FR', DEU: 'DE', ITA: 'IT', ESP: 'ES', PRT: 'PT', NLD: 'NL',
  BEL: 'BE', LUX: 'LU', CHE: 'CH', AUT: 'AT', SWE: 'SE', NOR: 'NO', DNK: 'DK', FIN: 'FI', ISL: 'IS', POL: 'PL',
  CZE: 'CZ', SVK: 'SK', HUN: 'HU', ROU: 'RO', BGR: 'BG', GRC: 'GR', HRV: 'HR', SVN: 'SI', SRB: 'RS', UKR: 'UA',
  RUS: 'RU', TUR: 'TR', ISR: 'IL', SAU: 'SA', ARE: 'AE', QAT: 'QA', KWT: 'KW', EGY: 'EG', ZAF: 'ZA', NGA: 'NG',
  KEN: 'KE', MAR: 'MA', PAK: 'PK', BGD: 'BD', LKA: 'LK', NPL: 'NP', KHM: 'KH', LAO: 'LA', MMR: 'MM', MNG: 'MN',
  KAZ: 'KZ', UZB: 'UZ',
}

const displayNames = new Map<string, Intl.DisplayNames | null>()
function namesFor(locale: string): Intl.DisplayNames | null {
  if (!displayNames.has(locale)) {
    let d: Intl.DisplayNames | null = null
    try {
      d = new Intl.DisplayNames([locale], { type: 'region' })
    } catch {
      d = null
    }
    displayNames.set(locale, d)
  }
  return displayNames.get(locale) ?? null
}

// The name of a three- (or two-) letter territory code, else `fallback`,
// else the code.
export function territoryName(code: string, locale: string, fallback = ''): string {
  const a2 = ALPHA2[code] || (/^[A-Z]{2}$/.test(code) ? code : '')
  const name = a2 ? namesFor(locale)?.of(a2) : undefined
  return name && name !== a2 ? name : fallback || code
}

// The list with its names in the console's language; ALL is named `all`.
export function localizeTerritories(list: readonly Territory[], locale: string, all: string): Territory[] {
  return list.map((x) => ({ ...x, name: x.code === 'ALL' ? all : territoryName(x.code, locale, x.name || '') }))
}
