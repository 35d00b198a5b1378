// Rules of the Game Center panel: sort orders as read, the points rule, new
// rows and the save bodies.
import type { GameCenterConfig, GameCenterItem, GameCenterLocalization } from '@/api/gamecenter'

export const SORT_ORDERS = ['HIGH_TO_LOW', 'LOW_TO_HIGH'] as const

// A row added on the page and not saved yet; the mark is never sent.
export interface GcRow extends GameCenterItem {
  unsaved?: boolean
}

const HIGH = new Set(['DESC', 'HIGH_TO_LOW', 'BEST_SCORE', 'MOST_RECENT_SCORE', ''])

export function normalizeSortOrder(value: unknown): string {
  const v = typeof value === 'string' ? value.toUpperCase() : ''
  if (v === 'ASC' || v === 'LOW_TO_HIGH') return 'LOW_TO_HIGH'
  if (HIGH.has(v)) return 'HIGH_TO_LOW'
  return v
}

// A whole number from 1 to 100; anything that is not a number counts as 1.
export function clampPoints(value: unknown): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN
  if (!Number.isFinite(n)) return 1
  const r = Math.round(n)
  return r < 1 ? 1 : r > 100 ? 100 : r
}

const stamp = (now: number) => String(now).slice(-5)

export function newLeaderboard(count: number, now = Date.now()): GcRow {
  return { id: `lb_${stamp(now)}`, name: 'Top Score', reference: `top_score_${count + 1}`, sort_order: 'HIGH_TO_LOW', unsaved: true }
}

export function newAchievement(count: number, now = Date.now()): GcRow {
  return { id: `ach_${stamp(now)}`, name: 'First Win', reference: `first_win_${count + 1}`, points: 10, unsaved: true }
}

export function readConfig(c: GameCenterConfig | null | undefined) {
  return {
    enabled: !!c?.enabled,
    challenges: !!c?.challenges,
    leaderboards: (c?.leaderboards || []).map((r): GcRow => ({ ...r, sort_order: normalizeSortOrder(r.sort_order) })),
    achievements: (c?.achievements || []).map((r): GcRow => ({ ...r })),
  }
}

const strip = ({ unsaved: _u, ...rest }: GcRow): GameCenterItem => rest

export function configBody(form: { enabled: boolean; challenges: boolean; leaderboards: GcRow[]; achievements: GcRow[] }): GameCenterConfig {
  return {
    enabled: form.enabled,
    challenges: form.challenges,
    leaderboards: form.leaderboards.map(strip),
    achievements: form.achievements.map((r) => ({ ...strip(r), points: clampPoints(r.points) })),
  }
}

// Only the members the user changed since the last read: the engine keeps
// what is left out, so a switch or list nobody touched is never sent back
// over a change made meanwhile on the website.
export function changedConfigBody(
  form: { enabled: boolean; challenges: boolean; leaderboards: GcRow[]; achievements: GcRow[] },
  saved: GameCenterConfig,
): Partial<GameCenterConfig> {
  const now = configBody(form)
  const before = configBody({
    enabled: !!saved.enabled,
    challenges: !!saved.challenges,
    leaderboards: saved.leaderboards || [],
    achievements: saved.achievements || [],
  })
  const out: Partial<GameCenterConfig> = {}
  for (const k of ['enabled', 'challenges', 'leaderboards', 'achievements'] as const)
    if (JSON.stringify(now[k]) !== JSON.stringify(before[k])) (out as Record<string, unknown>)[k] = now[k]
  return out
}

export function leaderboardPatch(r: GcRow) {
  return { name: r.name, reference: r.reference, sort_order: r.sort_order }
}

export function achievementPatch(r: GcRow) {
  return { name: r.name, reference: r.reference, points: clampPoints(r.points) }
}

export function newLocalizationForm(name: string): Required<Omit<GameCenterLocalization, 'id'>> {
  return { locale: 'en-US', name, formatter_override: '', formatter_suffix: '', before_earned_description: '', after_earned_description: '' }
}

// A listed localization copied into the form, missing texts as empty.
export function localizationToForm(l: GameCenterLocalization) {
  return {
    locale: l.locale || '',
    name: l.name || '',
    formatter_override: l.formatter_override || '',
    formatter_suffix: l.formatter_suffix || '',
    before_earned_description: l.before_earned_description || '',
    after_earned_description: l.after_earned_description || '',
  }
}
