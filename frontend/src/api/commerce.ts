// An app's builds and export compliance, its store information, in-app
// purchases and subscription groups, price and availability, and privacy
// declaration.
import { apiFetch, uploadFile, withRefresh } from '@/lib/api'
import { appPath } from './apps'

const json = (method: string, body: unknown) => ({ method, body: JSON.stringify(body) })

// ---- builds ----

export interface Build {
  id: string
  version?: string
  build_number?: string
  platform?: string
  min_os_version?: string
  processing_state?: string
  uses_non_exempt_encryption?: boolean | null
  compliance_state?: string
  compliance_notes?: string
  icon_url?: string
  expires_at?: string
}

export interface ComplianceBody {
  uses_non_exempt_encryption: boolean
  compliance_state: string
  compliance_notes: string
}

export const getBuilds = (appId: string, force = false) =>
  apiFetch<Build[] | null>(withRefresh(`${appPath(appId)}/builds`, force))
export const setBuildCompliance = (appId: string, buildId: string, body: ComplianceBody) =>
  apiFetch<unknown>(`${appPath(appId)}/builds/${encodeURIComponent(buildId)}/compliance`, json('POST', body))

// ---- app information ----

export interface AgeRating {
  alcohol_tobacco_or_drug_use: string
  contests: string
  gambling_simulated: string
  horror_or_fear_themes: string
  mature_or_suggestive_themes: string
  medical_or_treatment_info: string
  profanity_or_crude_humor: string
  sexual_content_graphic_and_nudity: string
  sexual_content_or_nudity: string
  violence_cartoon_or_fantasy: string
  violence_realistic: string
  violence_realistic_prolonged_graphic_or_sadistic: string
  gambling: boolean
  unrestricted_web_access: boolean
  seventeen_plus: boolean
  kids_age_band: string
}

export interface AppInfoForm {
  name: string
  subtitle: string
  primary_locale: string
  primary_category: string
  secondary_category: string
  content_rights: string
  privacy_policy_url: string
  privacy_choices_url: string
  copyright: string
  age_rating: AgeRating
}

export const getAppInfo = (appId: string, force = false) =>
  apiFetch<Record<string, any> | null>(withRefresh(`${appPath(appId)}/info`, force))
export const saveAppInfo = (appId: string, body: AppInfoForm) => apiFetch<unknown>(`${appPath(appId)}/info`, json('PATCH', body))

// ---- in-app purchases ----

export interface Iap {
  id: string
  product_id: string
  reference_name: string
  display_name?: string
  description?: string
  type: string
  state?: string
  price_point?: string
  territory?: string
  review_screenshot?: string
}

export interface IapForm {
  product_id: string
  reference_name: string
  display_name: string
  description: string
  type: string
  price_point: string
}

export interface SubscriptionGroup {
  id: string
  reference_name: string
}

export interface IapLocalization {
  locale: string
  name: string
  description?: string
}

export interface IapPricePoint {
  id?: string
  customer_price?: string | number
  proceeds?: string | number
  territory?: string
}

const iapPath = (appId: string, iapId: string) => `${appPath(appId)}/iaps/${encodeURIComponent(iapId)}`

export const getIaps = (appId: string, force = false) => apiFetch<Iap[] | null>(withRefresh(`${appPath(appId)}/iaps`, force))
export const getSubscriptionGroups = (appId: string) =>
  apiFetch<SubscriptionGroup[] | null>(`${appPath(appId)}/subscription-groups`)
export const createIap = (appId: string, body: IapForm) => apiFetch<unknown>(`${appPath(appId)}/iaps`, json('POST', body))
export const updateIap = (appId: string, iapId: string, body: IapForm) => apiFetch<unknown>(iapPath(appId, iapId), json('PATCH', body))
export const deleteIap = (appId: string, iapId: string) => apiFetch<unknown>(iapPath(appId, iapId), { method: 'DELETE' })
export const getIapLocalizations = (appId: string, iapId: string) =>
  apiFetch<IapLocalization[] | null>(`${iapPath(appId, iapId)}/localizations`)
export const saveIapLocalization = (appId: string, iapId: string, body: IapLocalization) =>
  apiFetch<unknown>(`${iapPath(appId, iapId)}/localizations`, json('PUT', body))
export const getIapPricePoints = (appId: string, iapId: string, territory: string) =>
  apiFetch<IapPricePoint[] | null>(`${iapPath(appId, iapId)}/price-points?territory=${encodeURIComponent(territory)}`)
export const saveIapPrice = (appId: string, iapId: string, body: { territory: string; price_point: string }) =>
  apiFetch<unknown>(`${iapPath(appId, iapId)}/price`, json('PUT', body))
export const uploadIapScreenshot = (appId: string, iapId: string, file: File) =>
  uploadFile<unknown>(`${iapPath(appId, iapId)}/screenshot`, file)
export const createSubscriptionGroup = (appId: string, referenceName: string) =>
  apiFetch<unknown>(`${appPath(appId)}/subscription-groups`, json('POST', { reference_name: referenceName }))

// ---- price and availability ----

export interface AppPrice {
  currency: string
  price_point: string
  base_territory: string
  customer_price: number
  proceeds: number
  [key: string]: unknown
}

export interface AppAvailability {
  available: boolean
  available_in_new_territories: boolean
  territories: string[]
  pre_order: boolean
  release_date: string
  [key: string]: unknown
}

export interface PricePoint {
  currency?: string
  price_point: string
}

export interface Territory {
  code: string
  name?: string
}

export const getAppPrice = (appId: string, force = false) =>
  apiFetch<Partial<AppPrice> | null>(withRefresh(`${appPath(appId)}/price`, force))
export const getAvailability = (appId: string, force = false) =>
  apiFetch<Partial<AppAvailability> | null>(withRefresh(`${appPath(appId)}/availability`, force))
export const getPricePoints = (appId: string) => apiFetch<PricePoint[] | null>(`${appPath(appId)}/price-points`)
export const getTerritories = () => apiFetch<Territory[] | null>('/api/account/territories')
export const saveAppPrice = (appId: string, body: { currency: string; price_point: string; base_territory: string }) =>
  apiFetch<Partial<AppPrice> | null>(`${appPath(appId)}/price`, json('PUT', body))
export const saveAvailability = (appId: string, body: AppAvailability) =>
  apiFetch<Partial<AppAvailability> | null>(`${appPath(appId)}/availability`, json('PUT', body))

// ---- privacy ----

export interface DataUsageItem {
  category: string
  purposes: string[]
  linked_to_user: boolean
  used_for_tracking: boolean
}

export interface AppPrivacy {
  collected?: boolean
  tracking?: boolean
  published?: boolean
  items?: Partial<DataUsageItem>[] | null
}

export interface PrivacyBody {
  collected: boolean
  tracking: boolean
  items: DataUsageItem[]
}

export interface DataUsageType {
  key: string
  title?: string
}

export const getPrivacy = (appId: string) => apiFetch<AppPrivacy | null>(`${appPath(appId)}/data-usages`)
export const getDataUsageCatalog = () => apiFetch<DataUsageType[] | null>('/api/account/data-usage-catalog')
export const savePrivacy = (appId: string, body: PrivacyBody) => apiFetch<unknown>(`${appPath(appId)}/data-usages`, json('PUT', body))
export const publishPrivacy = (appId: string, publish: boolean) =>
  apiFetch<unknown>(`${appPath(appId)}/privacy/${publish ? 'publish' : 'unpublish'}`, { method: 'POST', body: '{}' })
