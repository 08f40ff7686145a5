// The three links of the navigation strip; the description is never displayed.
export interface NavLinkInfo {
  target: string;
  icon: string;
  title: string;
  description: string;
}

export const NAV_LINKS: NavLinkInfo[] = [
  {
    target: '/dashboard',
    icon: 'fa-home',
    title: 'Dashboard',
    description: 'Homescreen where the main functions of the app are described.',
  },
  {
    target: '/compare',
    icon: 'fa-exchange',
    title: 'Customized migration',
    description: 'Inspect two TEV storages side by side and define which data should be migrated individually.',
  },
  {
    target: '/preferences',
    icon: 'fa-cogs',
    title: 'Preferences',
    description: 'Settings for this app and all TEV storage servers',
  },
];

