import { mount } from 'svelte';
import './styles/tokens.css';
import './styles/base.css';
import './styles/classes.css';
import PageRoot from './PageRoot.svelte';

const target = document.getElementById('app');
if (target) mount(PageRoot, { target });
