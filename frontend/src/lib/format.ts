// Shared formatting of sizes, dates and remaining days, and the product
// website link.
import { isEnglish } from './storage'

export function formatSize(bytes: number | null | undefined): string {
  if (!bytes) return '0 B'
  const units = ['B', 'KB', 'MB', 'GB']
  let v = bytes
  let i = 0
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024
    i++
  }
  return i === 0 ? `${Math.round(v)} B` : `${v.toFixed(1)} ${units[i]}`
}

// The engine writes the zero time (year 1) for "never"; it reads as absent.
function toDate(value: string | number | Date | null | undefined): Date | null {
  if (value === null || value === undefined || value === '') return null
  const d = value instanceof Date ? value : new Date(value)
  if (Number.isNaN(d.getTime())) return null
  if (d.getUTCFullYear() <= 1) return null
  return d
}

const pad = (n: number) => String(n).padStart(2, '0')

export function formatDate(value: string | number | Date | null | undefined, withTime = false): string {
  const d = toDate(value)
  if (!d) return '—'
  const day = `${String(d.getFullYear()).padStart(4, '0')}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
  return withTime ? `${day} ${pad(d.getHours())}:${pad(d.getMinutes())}` : day
}

export function daysLeft(value: string | number | Date | null | undefined): number | null {
  const d = toDate(value)
  if (!d) return null
  // `|| 0` keeps a time just past from reading as "-0".
  return Math.ceil((d.getTime() - Date.now()) / 86_400_000) || 0
}

export const DEFAULT_WEBSITE = 'https://vellumar.app'

export function websiteUrl(path = '/index.html'): string {
  const g = globalThis as any
  const raw = String(g.VELLUMAR_WEBSITE || g.BRINDLECART_WEBSITE || DEFAULT_WEBSITE)
  const base = raw.replace(/\/+$/, '')
  const p = path.startsWith('/') ? path : '/' + path
  if (isEnglish() && !p.startsWith('/en/')) return base + '/en' + p
  return base + p
}

export { isEnglish }
