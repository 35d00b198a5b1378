// Engine process routes.
import { apiFetch } from '@/lib/api'
import type { Health } from './types'

export const getHealth = () => apiFetch<Health>('/api/health')
