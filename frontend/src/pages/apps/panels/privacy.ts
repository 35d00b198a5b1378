// The privacy declaration: rows as the form holds them, adding a data type,
// the flags a tracking row implies, and the body a save sends.
import type { AppPrivacy, DataUsageItem, PrivacyBody } from '@/api/commerce'

export interface PrivacyRow {
  category: string
  purposes: string
  linked_to_user: boolean
  used_for_tracking: boolean
}

export interface PrivacyForm {
  collected: boolean
  tracking: boolean
  published: boolean
  items: PrivacyRow[]
}

export function privacyForm(reply: AppPrivacy | null | undefined): PrivacyForm {
  const r = reply && typeof reply === 'object' ? reply : {}
  const items = Array.isArray(r.items) ? r.items : []
  return {
    collected: r.collected === true,
    tracking: r.tracking === true,
    published: r.published === true,
    items: items.map((i) => ({
      category: String(i?.category ?? ''),
      purposes: Array.isArray(i?.purposes) ? i!.purposes!.join(', ') : '',
      linked_to_user: i?.linked_to_user === true,
      used_for_tracking: i?.used_for_tracking === true,
    })),
  }
}

// A new data type goes in once, with APP_FUNCTIONALITY and both flags off,
// and marks data as collected. False when it is there already.
export function addCategory(form: PrivacyForm, key: string): boolean {
  if (!key || form.items.some((i) => i.category === key)) return false
  form.items.push({ category: key, purposes: 'APP_FUNCTIONALITY', linked_to_user: false, used_for_tracking: false })
  form.collected = true
  return true
}

// After a row's tracking box changed: rows mean collected, a tracking row
// means tracking; neither is ever cleared here.
export function impliedFlags(form: PrivacyForm): void {
  if (form.items.length) form.collected = true
  if (form.items.some((i) => i.used_for_tracking)) form.tracking = true
}

export function splitPurposes(text: string): string[] {
  return String(text ?? '').split(',').map((p) => p.trim()).filter(Boolean)
}

export function privacyBody(form: PrivacyForm): PrivacyBody {
  const items: DataUsageItem[] = form.items.map((i) => ({
    category: i.category,
    purposes: splitPurposes(i.purposes),
    linked_to_user: !!i.linked_to_user,
    used_for_tracking: !!i.used_for_tracking,
  }))
  return {
    collected: !!form.collected || items.length > 0,
    tracking: !!form.tracking || items.some((i) => i.used_for_tracking),
    items,
  }
}
