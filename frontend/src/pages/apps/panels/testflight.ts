// Rules of the TestFlight panel, kept apart from the page so they can be
// checked alone.
import type { BetaBuild, BetaGroup, BetaGroupBody, BetaNotes } from '@/api/testflight'

export const GROUP_TYPES = ['EXTERNAL', 'INTERNAL'] as const

export interface GroupForm {
  name: string
  type: string
  public_link_enabled: boolean
  feedback_enabled: boolean
}

export const newGroupForm = (): GroupForm => ({ name: '', type: 'EXTERNAL', public_link_enabled: true, feedback_enabled: true })

// An internal group has no public link; going back to external leaves it off.
export function withGroupType(form: GroupForm, type: string): GroupForm {
  return { ...form, type, public_link_enabled: type === 'INTERNAL' ? false : form.public_link_enabled }
}

export function groupBody(form: GroupForm): BetaGroupBody {
  return {
    name: form.name,
    type: form.type,
    public_link_enabled: form.type === 'INTERNAL' ? false : form.public_link_enabled,
    feedback_enabled: form.feedback_enabled,
  }
}

// "1.2 (45) · b1", or "#45 · b1" without a version.
export function buildLabel(b: BetaBuild): string {
  const head = b.version ? `${b.version} (${b.build_number ?? ''})` : `#${b.build_number ?? ''}`
  return `${head} · ${b.id}`
}

export const buildOptions = (builds: readonly BetaBuild[]) => builds.map((b) => ({ label: buildLabel(b), value: b.id }))

// The group to show after a load: the same one while it still exists, else the first.
export function keepSelected(groups: readonly BetaGroup[], selected: string): string {
  if (selected && groups.some((g) => g.id === selected)) return selected
  return groups[0]?.id ?? ''
}

// The note of the locale, else the first note there is, else empty.
export function noteFor(reply: BetaNotes | null | undefined, locale: string): string {
  const notes = reply?.notes || {}
  if (typeof notes[locale] === 'string') return notes[locale]
  const first = Object.values(notes)[0]
  return typeof first === 'string' ? first : ''
}

export function notesBody(locale: string, text: string): { locale: string; whats_new: string } {
  return { locale: locale.trim() || 'en-US', whats_new: text.trim() }
}

export function testerName(first?: string, last?: string): string {
  return [first, last].filter((s) => s && s.trim()).join(' ') || '—'
}
