// Option lists of UiSelect and UiRadioGroup: objects or plain values.
export interface Option {
  label: string
  value: any
  description?: string
  group?: string
  disabled?: boolean
}

export function normalizeOptions(options: readonly any[] | null | undefined): Option[] {
  return (options || []).map((o) =>
    o !== null && typeof o === 'object'
      ? { ...o, label: String(o.label ?? o.value ?? ''), value: o.value }
      : { label: String(o), value: o },
  )
}

export function filterOptions(options: Option[], search: string): Option[] {
  const q = search.trim().toLowerCase()
  if (!q) return options
  return options.filter(
    (o) =>
      o.label.toLowerCase().includes(q) ||
      String(o.value ?? '').toLowerCase().includes(q) ||
      (o.description || '').toLowerCase().includes(q),
  )
}

// The search text as a new value, unless it names an option already
// (by value or label, ignoring case).
export function createCandidate(options: Option[], search: string): string | null {
  const q = search.trim()
  if (!q) return null
  const lq = q.toLowerCase()
  const taken = options.some((o) => String(o.value ?? '').toLowerCase() === lq || o.label.toLowerCase() === lq)
  return taken ? null : q
}

// Groups in the order they first appear; ungrouped options keep their place
// in a group without heading.
export function groupOptions(options: Option[]): { group: string; options: Option[] }[] {
  const groups: { group: string; options: Option[] }[] = []
  for (const o of options) {
    const g = o.group || ''
    let entry = groups.find((x) => x.group === g)
    if (!entry) {
      entry = { group: g, options: [] }
      groups.push(entry)
    }
    entry.options.push(o)
  }
  return groups
}

export function initials(name: string | null | undefined): string {
  const n = (name || '').trim() || 'App'
  const words = n.split(/\s+/).filter(Boolean)
  const s = words.length >= 2 ? words[0][0] + words[1][0] : Array.from(words[0]).slice(0, 2).join('')
  return s.toUpperCase()
}

export function clampPercent(value: unknown): number {
  const n = typeof value === 'number' ? value : Number(value)
  if (typeof value === 'boolean' || value === null || value === '' || !Number.isFinite(n)) return 0
  return Math.max(0, Math.min(100, n))
}
