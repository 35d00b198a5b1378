// Rules of the ratings and reviews panel: the summary figures and the stars.
import type { ReviewSummary } from '@/api/reviews'

export const TERRITORIES = ['USA', 'CHN', 'JPN', 'GBR', 'KOR', 'DEU', 'FRA', 'CAN', 'AUS'] as const

export function summaryOf(s: ReviewSummary | null | undefined): { total: number; average: number; breakdown: Record<string, number> } {
  return { total: Number(s?.total) || 0, average: Number(s?.average_rating) || 0, breakdown: s?.breakdown || {} }
}

// One decimal, "0.0" when absent or not a number.
export function averageText(avg: unknown): string {
  const n = Number(avg)
  return Number.isFinite(n) && n !== 0 ? n.toFixed(1) : '0.0'
}

// A star value's share of all reviews, in whole percent.
export function sharePercent(breakdown: Record<string, number> | null | undefined, star: number, total: number): number {
  if (!total) return 0
  const n = Number(breakdown?.[String(star)]) || 0
  return Math.round((n / total) * 100)
}

// Filled stars for the rating held within 0 to 5, empty ones for the rest.
export function starsText(rating: unknown): string {
  const n = Number(rating)
  const filled = Number.isFinite(n) ? Math.max(0, Math.min(5, Math.round(n))) : 0
  return '★'.repeat(filled) + '☆'.repeat(5 - filled)
}
