// What the Bundle IDs page derives from its rows.
import type { Bundle, Capability } from '@/api/bundles'

export function filterBundles(rows: readonly Bundle[], search: string): Bundle[] {
  const q = search.trim().toLowerCase()
  if (!q) return rows.slice()
  return rows.filter((b) => (b.name || '').toLowerCase().includes(q) || (b.identifier || '').toLowerCase().includes(q))
}

export const capabilityTitle = (catalogue: readonly Capability[], key: string) =>
  catalogue.find((c) => c.key === key)?.title || key

// Checking adds a key once; unchecking removes it. Keys the catalogue does
// not know stay in the list.
export function toggleCapability(list: readonly string[], key: string, on: boolean): string[] {
  if (on) return list.includes(key) ? list.slice() : [...list, key]
  return list.filter((k) => k !== key)
}
