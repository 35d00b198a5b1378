// Builds and their export compliance: the state a build shows, its badges'
// colours and the compliance form a build opens with.
import type { Build, ComplianceBody } from '@/api/commerce'

export type BadgeVariant = 'success' | 'warning' | 'info'

export const COMPLIANCE_STATES = ['EXEMPT', 'APPROVED', 'PENDING'] as const

// The recorded state, else what the encryption answer implies, else PENDING.
export function effectiveCompliance(b: Pick<Build, 'compliance_state' | 'uses_non_exempt_encryption'>): string {
  if (b.compliance_state) return b.compliance_state
  if (b.uses_non_exempt_encryption === true) return 'NON_EXEMPT'
  if (b.uses_non_exempt_encryption === false) return 'EXEMPT'
  return 'PENDING'
}

export function complianceVariant(state: string): BadgeVariant {
  if (state === 'EXEMPT' || state === 'APPROVED') return 'success'
  if (state === 'PENDING') return 'warning'
  return 'info'
}

// An empty processing state reads as VALID.
export function processingState(b: Pick<Build, 'processing_state'>): string {
  return b.processing_state || 'VALID'
}

export function processingVariant(b: Pick<Build, 'processing_state'>): BadgeVariant {
  return processingState(b) === 'VALID' ? 'success' : 'warning'
}

export function buildTitle(b: Pick<Build, 'version' | 'build_number'>): string {
  if (b.version) return `${b.version} (${b.build_number || '—'})`
  return `#${b.build_number || '—'}`
}

export function buildInitial(b: Pick<Build, 'version'>): string {
  return (b.version || '').trim().charAt(0) || 'B'
}

export function complianceForm(b: Build): ComplianceBody {
  const effective = effectiveCompliance(b)
  return {
    uses_non_exempt_encryption: b.uses_non_exempt_encryption === true,
    compliance_state: b.compliance_state || (effective === 'NON_EXEMPT' ? 'APPROVED' : effective),
    compliance_notes: b.compliance_notes || '',
  }
}
