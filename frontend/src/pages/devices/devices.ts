// What the devices page derives from its rows: the platform filter, the
// shown rows, the counters and which USB devices are registered already.
import type { Device } from '@/api/devices'

type Translate = (key: string, named?: Record<string, unknown>) => string

export const devicePlatform = (d: Pick<Device, 'platform'>) => d.platform || 'IOS'

export function platformFilterOptions(t: Translate, rows: readonly Device[]) {
  const out = [
    { label: t('certs.allPlatforms'), value: '' },
    { label: 'iOS', value: 'IOS' },
    { label: 'macOS', value: 'MAC_OS' },
  ]
  const seen = new Set(['IOS', 'MAC_OS'])
  for (const d of rows) {
    const p = devicePlatform(d)
    if (!seen.has(p)) {
      seen.add(p)
      out.push({ label: p, value: p })
    }
  }
  return out
}

export function filterDevices(rows: readonly Device[], search: string, platform: string): Device[] {
  const q = search.trim().toLowerCase()
  return rows.filter((d) => {
    if (platform && devicePlatform(d) !== platform) return false
    if (!q) return true
    return [d.name, d.udid, d.model].some((v) => (v || '').toLowerCase().includes(q))
  })
}

export function deviceCounts(rows: readonly Device[]) {
  const enabled = rows.filter((d) => d.enabled === true).length
  return { all: rows.length, enabled, disabled: rows.length - enabled }
}

const udidKey = (u: string | undefined) => (u || '').replace(/-/g, '').trim().toUpperCase()

// UDIDs compare without dashes and case, as the engine stores them
// normalised while USB reports them raw.
export function registeredUdids(rows: readonly Device[]): Set<string> {
  return new Set(rows.map((d) => udidKey(d.udid)).filter(Boolean))
}

export const isRegistered = (set: Set<string>, udid: string | undefined) => set.has(udidKey(udid))
