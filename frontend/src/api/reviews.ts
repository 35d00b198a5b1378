// Customer ratings and reviews of one app, and the developer responses.
import { apiFetch, withRefresh } from '@/lib/api'
import { appPath } from './apps'

export interface CustomerReview {
  id: string
  rating?: number
  title?: string
  body?: string
  reviewer_nickname?: string
  territory?: string
  created_date?: string
  response?: { response_body?: string; state?: string } | null
}

export interface ReviewSummary {
  total?: number
  average_rating?: number
  breakdown?: Record<string, number> | null
}

export interface ReviewList {
  reviews?: CustomerReview[] | null
  summary?: ReviewSummary | null
}

export interface ReviewFilters {
  rating: string
  territory: string
}

// The list path: the filters that are set, then the refresh flag.
export function reviewsPath(appId: string, filters: ReviewFilters, force = false): string {
  const q = new URLSearchParams()
  if (filters.rating) q.set('rating', filters.rating)
  if (filters.territory) q.set('territory', filters.territory)
  const qs = q.toString()
  return withRefresh(`${appPath(appId)}/reviews${qs ? '?' + qs : ''}`, force)
}

export const getReviews = (appId: string, filters: ReviewFilters, force = false) => apiFetch<ReviewList | null>(reviewsPath(appId, filters, force))
export const replyToReview = (appId: string, rid: string, responseBody: string) =>
  apiFetch<unknown>(`${appPath(appId)}/reviews/${encodeURIComponent(rid)}/response`, {
    method: 'POST',
    body: JSON.stringify({ response_body: responseBody }),
  })
