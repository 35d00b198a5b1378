// The app information form: its default age rating, the choice lists and
// how a reply fills the form.
import type { AgeRating, AppInfoForm } from '@/api/commerce'

export const INTENSITY_FIELDS = [
  ['violence_cartoon_or_fantasy', 'violenceCartoon'],
  ['violence_realistic', 'violenceRealistic'],
  ['violence_realistic_prolonged_graphic_or_sadistic', 'violenceSadistic'],
  ['profanity_or_crude_humor', 'profanity'],
  ['mature_or_suggestive_themes', 'matureThemes'],
  ['horror_or_fear_themes', 'horror'],
  ['medical_or_treatment_info', 'medical'],
  ['alcohol_tobacco_or_drug_use', 'alcoholDrugs'],
  ['gambling_simulated', 'gamblingSimulated'],
  ['contests', 'contests'],
  ['sexual_content_or_nudity', 'sexualNudity'],
  ['sexual_content_graphic_and_nudity', 'sexualGraphic'],
] as const

export type IntensityField = (typeof INTENSITY_FIELDS)[number][0]

export const CATEGORIES = [
  'UTILITIES', 'PRODUCTIVITY', 'BUSINESS', 'DEVELOPER_TOOLS', 'EDUCATION', 'ENTERTAINMENT', 'FINANCE', 'FOOD_AND_DRINK',
  'GAMES', 'GRAPHICS_AND_DESIGN', 'HEALTH_AND_FITNESS', 'LIFESTYLE', 'MEDICAL', 'MUSIC', 'NAVIGATION', 'NEWS',
  'PHOTO_AND_VIDEO', 'REFERENCE', 'SHOPPING', 'SOCIAL_NETWORKING', 'SPORTS', 'TRAVEL', 'WEATHER', 'BOOKS',
] as const

export const LANGUAGES: readonly (readonly [string, string])[] = [
  ['en-US', 'English (US)'], ['zh-Hans', '简体中文'], ['zh-Hant', '繁體中文'], ['ja', '日本語'], ['ko', '한국어'],
  ['en-GB', 'English (UK)'], ['fr-FR', 'Français'], ['de-DE', 'Deutsch'], ['es-ES', 'Español'],
  ['pt-BR', 'Português (Brasil)'], ['ru', 'Русский'], ['it', 'Italiano'], ['no', 'Norsk'], ['ar-SA', 'العربية'],
]

export const INTENSITIES = [
  ['NONE', 'intensityNone'],
  ['INFREQUENT_OR_MILD', 'intensityMild'],
  ['FREQUENT_OR_INTENSE', 'intensityFrequent'],
] as const

export const KIDS_BANDS = [
  ['', 'intensityNone'],
  ['FIVE_AND_UNDER', 'kids5Under'],
  ['SIX_TO_EIGHT', 'kids6To8'],
  ['NINE_TO_ELEVEN', 'kids9To11'],
] as const

export const CONTENT_RIGHTS = [
  ['DOES_NOT_USE_THIRD_PARTY_CONTENT', 'rightsNone'],
  ['USES_THIRD_PARTY_CONTENT', 'rightsThirdParty'],
] as const

export function defaultAgeRating(): AgeRating {
  const r: Record<string, unknown> = {}
  for (const [k] of INTENSITY_FIELDS) r[k] = 'NONE'
  r.gambling = false
  r.unrestricted_web_access = false
  r.seventeen_plus = false
  r.kids_age_band = ''
  return r as unknown as AgeRating
}

const TEXT_KEYS = [
  'name', 'subtitle', 'primary_locale', 'primary_category', 'secondary_category', 'privacy_policy_url',
  'privacy_choices_url', 'copyright',
] as const

export function emptyInfoForm(): AppInfoForm {
  return {
    name: '', subtitle: '', primary_locale: '', primary_category: '', secondary_category: '',
    content_rights: 'DOES_NOT_USE_THIRD_PARTY_CONTENT', privacy_policy_url: '', privacy_choices_url: '', copyright: '',
    age_rating: defaultAgeRating(),
  }
}

const text = (v: unknown) => (typeof v === 'string' ? v : '')

// Every field from the reply, or its fallback where the reply has none; the
// age rating is the default one with the reply's fields laid over it.
export function infoFormFrom(reply: Record<string, any> | null | undefined): AppInfoForm {
  const r = reply && typeof reply === 'object' ? reply : {}
  const form = emptyInfoForm()
  for (const k of TEXT_KEYS) form[k] = text(r[k])
  form.content_rights = text(r.content_rights) || form.content_rights
  const age = r.age_rating && typeof r.age_rating === 'object' ? r.age_rating : {}
  const rating = form.age_rating as unknown as Record<string, unknown>
  for (const [k, v] of Object.entries(age)) {
    if (!(k in rating)) continue
    if (typeof rating[k] === 'boolean') rating[k] = v === true
    else if (typeof v === 'string') rating[k] = v
  }
  return form
}
